"""Backtesting: rolling forecast origins, cross-validated forecasts and their error measures."""
