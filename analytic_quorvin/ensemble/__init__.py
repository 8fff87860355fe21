"""A fitted model: the fits it forecasts with, their variants and weights, and its calibrated bands."""
