"""Figures of a forecast and its components."""
