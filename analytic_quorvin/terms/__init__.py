"""The model's terms: trend, change points, seasonalities and extra regressors."""
