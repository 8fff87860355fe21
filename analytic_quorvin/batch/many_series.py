"""Fitting many series with one model configuration, on any `concurrent.futures.Executor` or on Spark.

    from analytic_quorvin import fit_many

    result = fit_many(sales, horizon=28, id_column="store")   # long frame: store, ds, y
    result.forecasts        # store, ds, yhat, yhat_lower, yhat_upper, trend, components
    result.summary          # one row per store: optimizer, status, iterations, times, error

The pieces, in the order a batch runs through them: `arguments` (checks, the plan every series is
fitted with), `series_input` (splitting the input into series), `one_series` (the per-series work,
the same on every executor), `run` (the runner on an executor, with checkpoints and input order),
and `sinks` (where finished series go: memory, a Parquet folder, the command line's CSV files).
A Spark DataFrame goes to `spark`, which runs the same per-series work on Spark's executors.
"""

from functools import partial

from analytic_quorvin.batch.arguments import batch_plan, check_whole_number
from analytic_quorvin.batch.arrow_tables import id_type
from analytic_quorvin.batch.outcomes import FORECAST_COLUMNS, SUMMARY_COLUMNS, series_seed
from analytic_quorvin.batch.run import run_batch, split_batch
from analytic_quorvin.batch.sinks.memory import BatchResult, MemorySink
from analytic_quorvin.batch.sinks.parquet_folder import ParquetFolderSink
from analytic_quorvin.batch.spark_detection import is_spark_dataframe

__all__ = ["FORECAST_COLUMNS", "SUMMARY_COLUMNS", "BatchResult", "fit_many", "series_seed", "stream_many"]


def fit_many(
    series,
    model=None,
    *,
    horizon=None,
    future=None,
    freq=None,
    id_column="series_id",
    include_history=False,
    seed=None,
    executor=None,
    progress=None,
    chunk_size=1,
    max_pending=1024,
    time_limit=None,
    checkpoint=None,
    output_dir=None,
):
    """Fit every series with the same model configuration and forecast each one.

    series: a long frame with columns `id_column`, `ds` and `y` (plus `cap`, regressor and
      condition columns if the model needs them), or a mapping from id to such a frame without
      the id column, or a Spark DataFrame with those columns (see `analytic_quorvin.batch.spark`).
      The output lists the series in the order in which their ids first appear (in the frame's
      rows, or the mapping's order).
    model: the configuration: None (the defaults), a dict of `Forecaster` keyword arguments, or
      an unfitted `Forecaster` (with added seasonalities and regressors), which is copied for
      each series. Its `seed` is the base seed unless `seed` is given. A tuned model without a
      `horizon` of its own is tuned for `horizon`.
    horizon: how many dates to forecast after each series' last date, `freq` apart (default:
      each series' own frequency). A logistic model carries the last cap forward.
    future: instead of `horizon`, the dates to forecast with their `cap`, regressor and
      condition values: a long frame with the id column or a mapping from id to frame. A
      series without future rows gets an error row; ids not in `series` are ignored.
    include_history: forecast the history's dates as well.
    seed: the base seed of the interval simulations (default: the model's); each series gets
      `series_seed(id, seed)`.
    executor: a `concurrent.futures.Executor` to run the fits on (a process pool, or a Dask
      cluster's `Client.get_executor()`), or a callable that makes one
      (`analytic_quorvin.batch.executors.process_pool(4)`); by default worker processes, one per
      core (at most one per task), where processes start by forking this one (Linux), else a
      thread pool with one worker per core (see `analytic_quorvin.batch.executors.default_pool`).
      Executors made here are closed at the end; one passed in is left open.
    progress: show a progress bar on standard error; by default only when that is a terminal.
    chunk_size: series per task; more than 1 cuts the per-task overhead of remote executors.
    max_pending: at most this many tasks are submitted ahead of the first series not finished,
      which bounds the memory that waiting inputs and outputs take; raise it on clusters with
      more workers.
    time_limit: seconds one series may take; a series past it gets an error row. Worker
      processes cut it off at the limit; threads can only check it when the series is done
      (see `analytic_quorvin.batch.time_limit`).
    checkpoint: a folder where finished series are kept as they finish; a rerun with the
      same folder and configuration fits only the series not kept yet (or whose data changed)
      and returns what one uninterrupted run returns. A folder kept for another configuration
      is refused (ValueError). See `analytic_quorvin.batch.checkpoints`.
    output_dir: a new or empty folder: finished series are written there as Parquet as they
      finish (forecasts.parquet and summary.parquet, see `analytic_quorvin.batch.arrow_tables`),
      so that memory does not grow with the number of series, and a `BatchFiles` (counts and
      readers) is returned instead of a BatchResult. The folder appears only when the batch is done.

    A series that cannot be fitted (too few observations, a value that is not a number, an
    optimizer failure) gives its error row in the summary and never stops the batch; errors in the
    arguments raise ValueError before any fit. A worker that dies costs only the series it was
    fitting (see `analytic_quorvin.batch.resilient_run`). Ctrl-C raises BatchInterrupted, which
    carries the finished series and says how many there were.
    """
    options = dict(horizon=horizon, future=future, freq=freq, id_column=id_column)
    options.update(include_history=include_history, seed=seed, time_limit=time_limit)
    run = dict(executor=executor, progress=progress, chunk_size=chunk_size, max_pending=max_pending)
    if is_spark_dataframe(series):
        return _on_spark(series, model, options, run, checkpoint=checkpoint, output_dir=output_dir)
    if output_dir is None:
        make_sink = partial(_in_memory, id_column)
    else:
        make_sink = partial(_parquet_folder, output_dir, id_column)
    return stream_many(series, model, make_sink, **options, **run, checkpoint=checkpoint)


def _in_memory(id_column, ids):
    return MemorySink(id_column)


def _parquet_folder(folder, id_column, ids):
    return ParquetFolderSink(folder, id_column, id_type(ids))


def _on_spark(series, model, options, run, **files):
    """A Spark DataFrame's batch; the options that have no meaning there are refused unless left as they are."""
    from analytic_quorvin.batch.spark import fit_on_spark

    defaults = {"chunk_size": 1, "max_pending": 1024}
    refused = {**files, **{name: None if run[name] == defaults.get(name) else run[name] for name in run}}
    return fit_on_spark(series, model, refused=refused, **options)


def stream_many(series, model, make_sink, *, executor, progress, chunk_size, max_pending, checkpoint, **options):
    """Fit every series (the arguments of `fit_many`) into the sink `make_sink(ids)` makes.

    A sink with `close()` is closed when the batch is done (its return value is returned) and
    discarded when it fails or is stopped; a sink without one returns its `result()`.
    """
    check_whole_number("chunk_size", chunk_size)
    check_whole_number("max_pending", max_pending)
    plan = batch_plan(model, **options)
    batch = split_batch(series, options["future"], plan)
    sink = make_sink(batch.ids)
    run = dict(executor=executor, progress=progress, chunk_size=int(chunk_size), max_pending=int(max_pending))
    if not hasattr(sink, "close"):
        run_batch(plan, batch, sink, **run, checkpoint=checkpoint)
        return sink.result()
    try:
        run_batch(plan, batch, sink, **run, checkpoint=checkpoint)
    except BaseException:
        sink.discard()
        raise
    return sink.close()
