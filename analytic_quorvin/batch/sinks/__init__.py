"""Where a batch's finished series go, in input order: memory, a Parquet folder, the command line's CSV files.

A sink has `take(outcome)`, called once per series in input order, and `partial()`, what a stopped
batch hands back (None when its results were going to files).
"""
