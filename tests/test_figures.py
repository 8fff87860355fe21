"""The figures refuse what they cannot draw, naming it."""

import pytest

from analytic_quorvin import Forecaster, load_example, plot_components, plot_forecast


@pytest.fixture(scope="module")
def fitted():
    model = Forecaster(tune=False, uncertainty_samples=50).fit(load_example("airpassengers"))
    return model, model.predict(model.make_future_dates(6))


@pytest.mark.parametrize("figure", [plot_forecast, plot_components])
def test_a_figure_refuses_an_unfitted_model_and_a_frame_that_is_not_a_forecast(fitted, figure):
    model, forecast = fitted
    assert figure(model, forecast).axes  # drawn
    with pytest.raises(ValueError, match=f"the model is not fitted yet; call fit\\(\\) before {figure.__name__}"):
        figure(Forecaster(), forecast)
    with pytest.raises(ValueError, match=r"this frame has no '(yhat|trend)'.*\(columns found: 'ds', 'y'\)"):
        figure(model, model.history)
    with pytest.raises(ValueError, match="draws a forecast of predict\\(\\), a DataFrame; got list"):
        figure(model, [1, 2])
