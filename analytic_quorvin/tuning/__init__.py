"""Automatic tuning: each series' settings chosen by backtesting on its own history."""
