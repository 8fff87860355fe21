"""The result record both drivers return, as Python sees it."""

import gc

import analytic_quorvin_cpp as core
import numpy as np
import pytest

from analytic_quorvin.testing import problems

PROPERTIES = ("params", "loss_trace", "n_iterations", "status", "status_message", "optimality", "driver")


def fitted():
    return core.optimize(**problems.generated_problem("daily", n=60, n_changepoints=3, seed=7))


def failed_run():
    problem = problems.stationary_problem()
    problem["trend_indicator"] = 3
    return core.optimize(**problem)


@pytest.fixture(scope="module")
def result():
    return fitted()


def test_the_class_cannot_be_instantiated_from_python():
    with pytest.raises(TypeError):
        core.OptimizeResult()


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(result, name):
    before = repr(result)
    with pytest.raises(AttributeError):
        setattr(result, name, getattr(result, name))
    with pytest.raises(AttributeError):
        delattr(result, name)
    assert repr(result) == before


def test_no_instance_dictionary(result):
    assert not hasattr(result, "__dict__")
    with pytest.raises(AttributeError):
        result.extra = 1


def test_property_types(result):
    assert type(result.n_iterations) is int
    assert type(result.status) is int
    assert type(result.status_message) is str
    assert type(result.optimality) is float
    assert result.driver == "optimize"
    trace = result.loss_trace
    assert type(trace) is list and trace and all(type(value) is float for value in trace)
    params = result.params
    assert isinstance(params, np.ndarray)
    assert params.dtype == np.float64 and params.ndim == 1


def test_params_is_one_read_only_view_of_the_record():
    record = fitted()
    first, second = record.params, record.params
    assert first is not second
    assert np.shares_memory(first, second)
    assert not first.flags.writeable and not first.flags.owndata
    with pytest.raises(ValueError):
        first[0] = 1.0
    with pytest.raises(ValueError):
        first += 1.0
    assert np.array_equal(first, second)


def test_params_view_outlives_the_result():
    record = fitted()
    view = record.params
    expected = view.copy()
    del record
    gc.collect()
    # Churn the allocator so freed storage would be reused.
    scratch = [np.full(expected.size, np.pi) for _ in range(100)]
    assert isinstance(view.base, core.OptimizeResult)
    assert view.tobytes() == expected.tobytes()
    del scratch


def test_loss_trace_is_a_fresh_list_on_every_read(result):
    first, second = result.loss_trace, result.loss_trace
    assert first is not second
    assert first == second
    first.append(-1.0)
    first[0] = float("nan")
    assert result.loss_trace == second


@pytest.mark.parametrize(
    "make, text",
    [
        pytest.param(
            lambda: core.optimize(**problems.stationary_problem()),
            "<OptimizeResult status=0 (converged) n_iterations=1>",
            id="optimize-at-optimum",
        ),
        pytest.param(
            lambda: core.newton(**problems.stationary_problem()),
            "<OptimizeResult status=0 (converged) n_iterations=0>",
            id="newton-at-optimum",
        ),
        pytest.param(
            failed_run,
            "<OptimizeResult status=1 (optimizer failed: trend_indicator is 3; it must be 0 (linear), "
            "1 (logistic) or 2 (flat)) n_iterations=0>",
            id="failed",
        ),
    ],
)
def test_text_form(make, text):
    record = make()
    assert repr(record) == text
    assert str(record) == text


def test_text_form_of_a_longer_run(result):
    assert result.n_iterations > 9  # more than one digit
    expected = f"<OptimizeResult status={result.status} ({result.status_message}) n_iterations={result.n_iterations}>"
    assert repr(result) == expected
    assert str(result) == expected


def test_docstrings():
    cls = core.OptimizeResult
    assert cls.__doc__ == "Outcome of one optimize() run."
    assert cls.params.__doc__ == "Optimized (k, m, delta, beta) vector."
    assert cls.loss_trace.__doc__ == (
        "Monotone trace of the minus-log-posterior: the best value seen so far, recorded whenever an "
        "objective evaluation improves on it. LBFGSpp has no per-iteration hook, so this samples "
        "evaluations rather than iterations and is generally a little longer than n_iterations."
    )
    assert not cls.n_iterations.__doc__
    assert cls.status.__doc__ == "Raw liblbfgs status code; 0 is LBFGS_SUCCESS."
    assert cls.status_message.__doc__ == "Human-readable form of `status`."


def test_reading_through_the_class_with_a_foreign_object_is_refused():
    with pytest.raises(TypeError):
        core.OptimizeResult.status.fget(object())
    with pytest.raises(TypeError):
        core.OptimizeResult.__repr__(object())
