"""Forecasts out: future dates and prediction intervals."""
