"""Mean sMAPE of fixed configurations (no tuning) on one type of M3 series: what tuning chooses among.

    python benchmarks/fixed_configurations.py monthly \
        --configs '[{"seasonality_mode": "multiplicative", "yearly_seasonality": 6}]' \
        [--level-smoothings '["auto", 1.0]'] [--limit 200] [--workers 2]

Every configuration (Forecaster settings, `tune=False`) is fitted once per series on its training
part; every trend damping and level smoothing is scored on that one fit, as tuning scores them.
Prints one table: a row per (configuration, level smoothing), a column per damping. The series,
horizons and synthetic dates are those of benchmarks/accuracy.py.
"""

from __future__ import annotations

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import multiprocessing  # noqa: E402
import warnings  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402
from functools import partial  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchmarks.accuracy import TYPES, dates_of, load_tasks, smape  # noqa: E402

DAMPINGS = (1.0, 0.95, 0.9, 0.8, 0.6, 0.0)


def score_series(task, configs, level_smoothings):
    """(configuration index, level smoothing, damping, sMAPE) for every variant of every configuration."""
    from analytic_quorvin import Forecaster

    horizon = len(task.test)
    dates = dates_of(task.kind, len(task.train) + horizon)
    history = pd.DataFrame({"ds": dates[: len(task.train)], "y": task.train})
    future = pd.DataFrame({"ds": dates[len(task.train) :]})
    variants = [(damping, smoothing) for smoothing in level_smoothings for damping in DAMPINGS]
    rows = []
    for index, settings in enumerate(configs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            forecasts = Forecaster(tune=False, **settings).fit(history).point_forecasts(future, variants)
        for (damping, smoothing), forecast in zip(variants, forecasts, strict=True):
            rows.append((index, str(smoothing), damping, smape(task.test, forecast)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("type", choices=TYPES)
    parser.add_argument("--configs", default="[{}]", help="a JSON list of Forecaster settings")
    parser.add_argument("--level-smoothings", default='["auto"]', help="a JSON list of level smoothings")
    parser.add_argument("--limit", type=int, default=None, help="a seeded sample of this many series")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    configs = json.loads(args.configs)
    tasks = load_tasks((args.type,), args.limit, args.seed, ())
    score = partial(score_series, configs=configs, level_smoothings=json.loads(args.level_smoothings))
    with ProcessPoolExecutor(args.workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        rows = [row for rows in pool.map(score, tasks, chunksize=8) for row in rows]
    frame = pd.DataFrame(rows, columns=["config", "level_smoothing", "damping", "smape"])
    table = frame.groupby(["config", "level_smoothing", "damping"])["smape"].mean().unstack()
    print(f"M3 {args.type}, {len(tasks)} series, mean sMAPE by damping\n")
    print("| configuration | level smoothing | " + " | ".join(f"{d:g}" for d in table.columns) + " |")
    print("|---" * (len(table.columns) + 2) + "|")
    for (index, smoothing), values in table.iterrows():
        cells = " | ".join(f"{v:.2f}" for v in values)
        print(f"| {json.dumps(configs[index])} | {smoothing} | {cells} |")
    index, smoothing, damping = table.stack().idxmin()
    best = f"{json.dumps(configs[index])}, level smoothing {smoothing}, damping {damping:g}"
    print(f"\nbest: {best}: {np.nanmin(table.values):.2f}")


if __name__ == "__main__":
    main()
