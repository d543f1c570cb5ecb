"""Files of every command: standard input and output (``-``), an output
that is one of the inputs, and whole-file writes that never leave half a
file; the one-line report of a command."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
import sys
from pathlib import Path
from typing import Optional, Sequence

from orb_iot.cli.errors import UserError


#: The file name that stands for standard input (as an input) or standard
#: output (as an output), in every command.
STDIO = "-"


def _shown(path: str) -> str:
    """The name of a file in messages."""
    return "<stdin>" if path == STDIO else path


def _read_bytes(path: str) -> bytes:
    if path == STDIO:
        return sys.stdin.buffer.read()
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"{path}: is a directory, not a file") from None
    except OSError as error:
        raise UserError(f"{path}: cannot read: {error.strerror or error}") from None


def check_not_an_input(output: str, inputs: Sequence[str]) -> None:
    """Refuse to write over one of the inputs: the same file by name, through a
    symbolic or hard link, or under another path.  Called before anything is
    read, so that a refused command does no work."""
    if output == STDIO:
        return
    for path in inputs:
        if path == STDIO:
            continue
        try:
            same = os.path.samefile(path, output) and stat.S_ISREG(os.stat(output).st_mode)
        except OSError:
            continue  # one of them does not exist (yet): not the same file
        if same:
            raise UserError(
                f"{output}: the output is the input file {path}; writing it would destroy "
                "the input (choose another output file)"
            )


def write_output(path: str, data: bytes, *, binary: bool) -> None:
    """Write one whole output file, so that a failure never leaves half a file.

    ``-`` is standard output.  A regular file, or a name that does not exist
    yet, is written to a new file beside it that then takes its place in one
    rename: a write that fails (a full disk, a file size limit) leaves the
    old file as it was, and the partial new one is removed.  The file keeps
    its permissions; a symbolic link keeps pointing to it.  Anything else (a
    device such as /dev/null, a pipe) is written directly.  ``binary`` data
    (packets, .npy arrays, images) is never written to a terminal.
    """
    if path == STDIO:
        if binary and sys.stdout.isatty():
            _refuse_terminal(path)
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    target = os.path.realpath(path)
    try:
        existing: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise UserError(f"{path}: cannot write: {error.strerror or error}") from None
    try:
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise UserError(f"{path}: is a directory, not a file")
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            with open(target, "wb") as handle:
                if binary and handle.isatty():
                    _refuse_terminal(path)
                handle.write(data)
            return
        if existing is not None and not os.access(target, os.W_OK):
            # The rename would replace a file we may not write to.
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
        _replace_file(target, data, existing)
    except OSError as error:
        raise UserError(f"{path}: cannot write: {error.strerror or error}") from None


def _refuse_terminal(path: str) -> None:
    where = "standard output" if path == STDIO else path
    raise UserError(
        f"{where} is a terminal: refusing to write binary data to it (redirect the "
        "output to a file or a pipe)"
    )


def _replace_file(target: str, data: bytes, existing: Optional[os.stat_result]) -> None:
    folder, name = os.path.split(target)
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
        try:
            # Mode 0666 less the umask, as for any new file.
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(descriptor, "wb") as handle:
            if existing is not None:
                os.fchmod(handle.fileno(), stat.S_IMODE(existing.st_mode))
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _status(output: str, text: str) -> None:
    """The one-line report of a command that wrote `output`: on standard
    output, or on standard error when the data itself goes there."""
    print(f"{_shown(output) if output != STDIO else '<stdout>'}: {text}",
          file=sys.stderr if output == STDIO else sys.stdout)
