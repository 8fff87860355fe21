"""Fitting: the native argument list built from a history and the model's terms, and read back."""
