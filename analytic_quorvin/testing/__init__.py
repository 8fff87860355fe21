"""Helpers that the tests and benchmarks share: problem builders and NumPy references of the native objective."""
