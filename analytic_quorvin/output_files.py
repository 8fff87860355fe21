"""Where the command line writes: checked before any work, filled through temporary names.

A run either leaves every output file complete or leaves the output directory as it found it.
"""

import os
import tempfile
from contextlib import contextmanager
from pathlib import Path


def check_output_dir(directory, names):
    """Refuse (ValueError) an output directory that cannot hold `names`, before anything is fitted."""
    directory = Path(directory)
    if directory.exists() and not directory.is_dir():
        raise ValueError(f"--output-dir {directory}: exists and is not a directory")
    existing = directory
    while not existing.exists():
        existing = existing.parent
    if not existing.is_dir():
        raise ValueError(f"--output-dir {directory}: {existing} is not a directory")
    for name in names:
        target = directory / name
        if target.is_dir():
            raise ValueError(f"--output-dir {directory}: {target} is a directory; a file is to be written there")
    # The directory itself, or the nearest existing folder above it where it is to be created.
    try:
        with tempfile.TemporaryFile(dir=existing):
            pass
    except OSError as error:
        where = "" if existing == directory else f" ({existing} does not let it be created)"
        raise ValueError(f"--output-dir {directory}: cannot write there{where}: {error.strerror}") from error


@contextmanager
def staged_outputs(directory, names):
    """Yield {name: temporary path}; on a clean exit move every file into place, else remove them all."""
    directory = Path(directory)
    created = not directory.exists()
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ValueError(f"--output-dir {directory}: cannot be created ({error.strerror})") from error
    staged = {}
    done = False
    try:
        for name in names:
            handle, path = tempfile.mkstemp(dir=directory, prefix=f".{name}.", suffix=Path(name).suffix)
            os.close(handle)
            staged[name] = Path(path)
        yield staged
        mode = 0o666 & ~current_umask()  # as an ordinary new file would get; temporary files start private
        for name, path in staged.items():
            os.chmod(path, mode)
            os.replace(path, directory / name)
        done = True
    finally:
        for path in staged.values():
            path.unlink(missing_ok=True)
        if created and not done and not any(directory.iterdir()):
            directory.rmdir()  # a failed run leaves no empty folder either


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
