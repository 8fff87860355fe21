"""History in: reading, checking and cleaning the frames a user passes, and the bundled example series."""
