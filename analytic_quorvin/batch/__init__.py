"""Fitting many series with one model configuration, on any executor."""
