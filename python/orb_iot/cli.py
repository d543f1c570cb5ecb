"""The ``orb-iot`` command line: encode, decode, inspect and evaluate.

Run it as ``orb-iot`` or ``python -m orb_iot``; ``orb-iot COMMAND --help``
describes each command.

Series files
    A series is read from, and written to, one of three forms, chosen by the
    file name:

    * ``.npy``: a NumPy array file of real numbers, one-dimensional (or
      two-dimensional with ``--column`` picking a column);
    * ``.csv``, or any file when ``--column`` is given: one column of a
      comma-separated file, named by its header or given as a 0-based index
      (default: the first column); a first row that is not a number there is
      taken as the header;
    * anything else: plain text, one number per line; blank lines are skipped.

    ``--format npy|csv|text`` names the form instead of the file name.  Every
    sample must be a finite number: NaN, infinities, empty cells and text are
    reported with the file and line, and nothing is encoded.

    ``decode`` writes the forms it reads: ``.npy``, ``.csv``, and plain text
    for ``.txt``, ``.dat`` and names without an extension.  Other names are
    refused unless ``--format`` names the form, so that ``out.npz`` never
    holds text.  ``encode`` does not write a packet under a series file's
    name (``.npy``, ``.csv``, ``.txt``, ``.dat``).

Standard input and output, and safe writes
    ``-`` is standard input as an input and standard output as an output, in
    every command (a series on standard input is plain text unless
    ``--column`` or ``--format`` says otherwise).  Binary output (packets,
    ``.npy``, images) is never written to a terminal.  An output that is one
    of the inputs (by name, or through a link) is refused before anything is
    read.  A regular file is written whole to a new file beside it, which
    then replaces it in one rename: a write that fails halfway leaves the old
    file as it was.  Devices and pipes (``/dev/null``) are written directly.

What encode keeps
    ``encode`` keeps every decoded sample within a bound: ``--max-error``,
    or 1 % of the series' range when the command line names neither a bound
    nor a preset nor single settings.  A preset (``--preset``) or single
    settings (``--step``, ``--threshold``, ...) encode with a preset's
    settings instead, which were made for one scale of readings and bound
    nothing: encode then warns when the largest error passes 5 % of the
    range.  ``evaluate`` compares, by default, all nine presets with that
    default bound.

Packet files, containers and frames
    Within a bound, a series that fits one packet (up to 65535 samples,
    and as many run tokens as one packet holds) is written as the bare
    packet, the bytes any packet decoder reads; any other series is written
    as one frame (``ORBF``), which holds a whole array of any length within
    the bound (see :mod:`orb_iot.frames` and ``docs/frame-format.md``).
    With a preset, or with ``--mode`` or ``--preset-id``, a series that needs
    several packets is written as a container of them (``ORBS``; its
    layout is in :mod:`orb_iot.container`, which reads and writes it).  The
    packets are consecutive stretches of the series, each starting from a
    real sample, so decoding them in order and joining the samples gives the
    whole series back.  A packet starts with the bytes ``RO`` or ``SO``, so
    the magics tell the kinds of file apart; ``decode`` and ``inspect`` read
    all three.  Versions of the package before frames cannot read frame
    files.

Error-bounded encoding
    ``--max-error E`` bounds the error of every decoded sample: E is a
    number (0 stores the series losslessly, in a frame) or a share of the
    series' range, such as ``1%``.  ``--effort thorough`` searches wider for
    smaller output (default ``fast``).  With it, only ``--mode`` (0: the
    byte layout; 1 or 2: the bit layouts) and ``--preset-id`` may be given
    among the settings; they keep the series in packets.  ``evaluate``
    reports the bytes that ``encode`` writes with the same options.

Plots
    ``evaluate --plot FILE.png`` draws each input with its decodings and
    their errors against the bound (see :mod:`orb_iot.plotting`); with
    several inputs, one file each, ``FILE-<input's name>.png``.

Progress
    On a terminal, ``evaluate`` draws a progress bar over its encodings and
    ``encode`` one over the samples of a long series (a frame's blocks as
    they are coded, or the packets of a long series), with the rate and the time left (tqdm, on stderr; ``--no-progress``
    turns it off).  Nothing is drawn on a pipe or into a file.

Exit status
    0 on success; 1 when a file is missing, unreadable or cannot be written,
    holds something other than finite numbers, a packet is malformed, an
    output is refused, or a setting cannot be used or met, with a one-line
    message on stderr; 2 for a wrong command line.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import errno
import io
import json
import math
import os
import secrets
import signal
import stat
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, NoReturn, Optional, Sequence

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

from orb_iot import __version__
from orb_iot.api import MAX_SAMPLES, PRESETS, Effort, PresetName, decode, encode_series, inspect
# Re-exported: the container's functions were first offered here.
from orb_iot.container import CONTAINER_MAGIC, is_container, pack_container, unpack_container
from orb_iot import plotting
from orb_iot._base import memory_limit
from orb_iot.frames import compress, decompress, describe, is_frame

__all__ = ["main", "pack_container", "unpack_container", "is_container", "CONTAINER_MAGIC"]


class UserError(Exception):
    """A problem with the user's files or arguments: a message, not a traceback."""


# ----------------------------------------------------------------------------
# Files: standard input and output, safe writes
# ----------------------------------------------------------------------------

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


# ----------------------------------------------------------------------------
# Packet files
# ----------------------------------------------------------------------------


def _split_packets(path: str, data: bytes) -> tuple[list[bytes], bool]:
    """The packets of a packet file's bytes, and whether it is a container."""
    if is_container(data):
        try:
            return unpack_container(data), True
        except ValueError as error:
            raise UserError(f"{_shown(path)}: {error}") from None
    return [data], False


# Names that say "series", under which encode does not write a packet.
_SERIES_SUFFIXES = (".npy", ".csv", ".txt", ".dat")


def _check_packet_output(path: str) -> None:
    suffix = Path(path).suffix.lower()
    if path != STDIO and suffix in _SERIES_SUFFIXES:
        raise UserError(
            f"{path}: a packet file would be written under the name of a series file "
            f"({suffix}); choose another name, such as {Path(path).stem}.orb"
        )


# ----------------------------------------------------------------------------
# Series files
# ----------------------------------------------------------------------------

SERIES_FORMS = ("npy", "csv", "text")
_TEXT_SUFFIXES = (".txt", ".dat", "")


def _series_form(path: str, given: Optional[str], column: Optional[str], *,
                 writing: bool) -> str:
    """The form of a series file: as given, else from its name.

    Reading takes any other name as plain text (its lines are checked one by
    one); writing refuses it, so that ``out.npz`` or ``out.parquet`` never
    receives text under a name that promises something else.
    """
    if given is not None:
        return given
    suffix = "" if path == STDIO else Path(path).suffix.lower()
    if suffix == ".npy":
        return "npy"
    if suffix == ".csv" or (column is not None and not writing):
        return "csv"
    if suffix in _TEXT_SUFFIXES or not writing:
        return "text"
    raise UserError(
        f"{path}: decode writes .npy, .csv or plain text (.txt, .dat or a name without an "
        f"extension), not {suffix}; to write one of those under this name, give "
        "--format npy, csv or text"
    )


def _read_text(path: str, data: bytes) -> str:
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise UserError(f"{path}: not a text file (use .npy for binary arrays)") from None


def _number(path: str, line: int, text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        shown = text if len(text) <= 40 else text[:37] + "..."
        raise UserError(f"{path}:{line}: not a number: {shown!r}") from None
    if not math.isfinite(value):
        raise UserError(
            f"{path}:{line}: sample is {text.strip()!r}; only finite numbers can be encoded "
            "(drop or fill missing readings first)"
        )
    return value


def _column_index(column: Optional[str]) -> Optional[int]:
    if column is None:
        return None
    try:
        return int(column)
    except ValueError:
        return None


def read_series(path: str, column: Optional[str] = None,
                form: Optional[str] = None) -> NDArray[np.float64]:
    """Read a series file (see the module's docstring) as finite float64 samples."""
    form = _series_form(path, form, column, writing=False)
    data = _read_bytes(path)
    name = _shown(path)
    if form == "npy":
        values = _read_npy(name, data, column)
    elif form == "csv":
        values = _read_csv(name, _read_text(name, data), column if column is not None else "0")
    else:
        numbers = []
        for line, text in enumerate(_read_text(name, data).splitlines(), start=1):
            if text.strip():
                numbers.append(_number(name, line, text))
        values = np.array(numbers, dtype=np.float64)
    if values.size == 0:
        raise UserError(f"{name}: no samples")
    return values


def _read_npy(path: str, data: bytes, column: Optional[str]) -> NDArray[np.float64]:
    try:
        loaded: object = np.load(io.BytesIO(data), allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"{path}: not a readable .npy array: {error}") from None
    if not isinstance(loaded, np.ndarray) or loaded.dtype.kind not in "biuf":
        kind = loaded.dtype if isinstance(loaded, np.ndarray) else type(loaded).__name__
        raise UserError(f"{path}: holds {kind}, not real numbers")
    array = loaded
    index = _column_index(column)
    if column is not None and index is None:
        raise UserError(f"{path}: a .npy array has no named columns; give --column as a number")
    if array.ndim == 2 and index is not None:
        if not -array.shape[1] <= index < array.shape[1]:
            raise UserError(f"{path}: no column {index}; the array has {array.shape[1]}")
        array = array[:, index]
    elif array.ndim != 1:
        raise UserError(
            f"{path}: the array has shape {array.shape}; a series is one-dimensional "
            "(or pick a column of a 2-D array with --column)"
        )
    values = array.astype(np.float64)
    bad = ~np.isfinite(values)
    if bad.any():
        at = int(np.argmax(bad))
        raise UserError(
            f"{path}: sample {at} is {values[at]!r}; only finite numbers can be encoded "
            "(drop or fill missing readings first)"
        )
    return values


def _read_csv(path: str, text: str, column: str) -> NDArray[np.float64]:
    rows = [(line, row) for line, row in enumerate(csv.reader(text.splitlines()), start=1) if row]
    if not rows:
        return np.empty(0)
    index = _column_index(column)
    header = rows[0][1]
    if column in header:
        index, rows = header.index(column), rows[1:]
    elif index is None:
        raise UserError(f"{path}: no column named {column!r}; the header has {', '.join(header)}")
    elif not -len(header) <= index < len(header):
        raise UserError(f"{path}: no column {index}; the first row has {len(header)}")
    else:
        try:
            float(header[index])
        except ValueError:
            rows = rows[1:]  # a header row
    values = []
    for line, row in rows:
        if not -len(row) <= index < len(row):
            raise UserError(f"{path}:{line}: the row has no column {index}")
        cell = row[index]
        if not cell.strip():
            raise UserError(f"{path}:{line}: empty cell; only finite numbers can be encoded")
        values.append(_number(path, line, cell))
    return np.array(values, dtype=np.float64)


def write_series(path: str, samples: NDArray[Any], column: Optional[str] = None,
                 form: Optional[str] = None) -> None:
    """Write samples as ``.npy``, a one-column CSV, or one number per line.

    The form is ``form`` or follows from the name (see :func:`_series_form`);
    the file is written by :func:`write_output`.  ``.npy`` keeps the array's
    dtype and shape; the text forms take one dimension at most.
    """
    form = _series_form(path, form, column, writing=True)
    if form == "npy":
        buffer = io.BytesIO()
        np.save(buffer, samples, allow_pickle=False)
        write_output(path, buffer.getvalue(), binary=True)
        return
    if samples.ndim > 1:
        raise UserError(
            f"{_shown(path)}: an array of shape {samples.shape} has more than one dimension, "
            "which only .npy holds (name the output .npy or give --format npy)"
        )
    lines = [repr(value) for value in np.atleast_1d(samples).tolist()]
    if form == "csv":
        name = column if column is not None and _column_index(column) is None else "value"
        lines.insert(0, name)
    write_output(path, ("\n".join(lines) + "\n").encode(), binary=False)


# ----------------------------------------------------------------------------
# Settings from the command line
# ----------------------------------------------------------------------------


def _bands(text: str) -> tuple[float, float, float]:
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {text!r}") from None
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers A,B,C, got {len(values)}")
    return values


@dataclass(frozen=True)
class _Bound:
    """--max-error: an absolute bound, or a fraction of the series' range."""

    value: float
    relative: bool

    def absolute(self, samples: NDArray[np.float64]) -> float:
        if not self.relative:
            return self.value
        return self.value * float(samples.max() - samples.min()) if samples.size else 0.0

    def __str__(self) -> str:
        return f"{100.0 * self.value:g}%" if self.relative else f"{self.value:g}"


def _max_error(text: str) -> _Bound:
    """A bound of 0 or more (0: lossless), or a percentage of the range: 1%."""
    relative = text.endswith("%")
    try:
        value = float(text[:-1] if relative else text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a number or a percentage such as 1%: {text!r}") from None
    if not (value >= 0.0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be 0 or a positive finite number, got {text!r}")
    return _Bound(value / 100.0 if relative else value, relative)


#: The bound of encode, and of evaluate's bounded row, when the command line
#: names neither a bound, a preset nor single settings: every sample within
#: 1 % of the series' range.  A preset's settings are made for one scale of
#: readings and can flatten a series of another scale, so they are used only
#: when asked for.
DEFAULT_BOUND = _Bound(0.01, relative=True)


def _chosen_bound(max_error: Optional[_Bound], presets: object,
                  settings: dict[str, Any]) -> Optional[_Bound]:
    """The bound a command encodes within: --max-error, else the default one
    unless a preset or single settings ask for a preset's packets."""
    if max_error is not None:
        return max_error
    return DEFAULT_BOUND if presets is None and not settings else None


_SETTING_FLAGS = (
    # (flag, keyword, type, help)
    ("--mode", "mode", int, "0: step mode; 1 or 2: magnitude modes (with --max-error: the "
                            "layouts of that mode only)"),
    ("--threshold", "threshold", float, "dead zone: smaller differences are coded as no change"),
    ("--step", "step", float, "unit of every increment (0: estimate from the series)"),
    ("--bands", "bands", _bands, "three band factors A,B,C (step mode)"),
    ("--thr-min", "thr_min", float, "lower bound of the adaptive dead zone"),
    ("--thr-max", "thr_max", float, "upper bound of the adaptive dead zone"),
    ("--alpha", "alpha", float, "decay of the adaptive envelope per sample"),
    ("--k", "k", float, "factor from the envelope to the adaptive dead zone"),
    ("--preset-id", "preset_id", int, "preset number recorded in the packet (0-15)"),
)


def _add_settings(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("settings (change single fields of the preset)")
    for flag, dest, kind, text in _SETTING_FLAGS:
        metavar = "A,B,C" if dest == "bands" else dest.upper()
        group.add_argument(flag, dest=dest, type=kind, metavar=metavar, help=text)
    group.add_argument(
        "--adaptive", dest="adaptive", action=argparse.BooleanOptionalAction,
        help="adaptive dead zone on or off",
    )


_EFFORTS = ("fast", "thorough")
# Settings that the error-bounded encoder takes; it chooses the others itself.
_BOUNDED_SETTINGS = ("mode", "preset_id")


def _flag(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def _settings(args: argparse.Namespace) -> dict[str, Any]:
    names = [dest for _, dest, _, _ in _SETTING_FLAGS] + ["adaptive"]
    return {name: getattr(args, name) for name in names if getattr(args, name) is not None}


def _check_bounded_flags(args: argparse.Namespace, bound: Optional[_Bound],
                         settings: dict[str, Any]) -> None:
    """The error-bounded encoder's flags: --effort needs a bound, and
    --max-error takes no setting that it chooses itself."""
    if bound is None:
        if args.effort is not None:
            raise UserError("--effort applies only with --max-error (error-bounded "
                            "encoding), not to a preset's settings")
        return
    others = [name for name in settings if name not in _BOUNDED_SETTINGS]
    if others:
        raise UserError(
            f"{_flag(others[0])} cannot be combined with --max-error: the error-bounded "
            "encoder chooses the step, the dead zone and the layout itself (only --mode and "
            "--preset-id can be given with it)"
        )


def _encode(samples: NDArray[np.float64], preset: Optional[PresetName],
            settings: dict[str, Any], *, progress: bool = False) -> list[bytes]:
    """A preset's packets, changed by single settings."""
    return _packets(samples, lambda part: encode_series(part, preset, **settings), progress)


# ----------------------------------------------------------------------------
# Progress
# ----------------------------------------------------------------------------


def _progress_bar(total: int, unit: str, enabled: bool, *,
                  unit_scale: bool = False) -> tqdm[NoReturn]:
    """A bar on standard error with the rate and the time left, drawn only
    when standard error is a terminal: nothing reaches a pipe or a file.
    It disappears when the work is done, leaving the command's report."""
    return tqdm(total=total, unit=unit, unit_scale=unit_scale, file=sys.stderr, leave=False,
                dynamic_ncols=True, disable=not (enabled and sys.stderr.isatty()))


#: With a progress bar, series longer than this are encoded into packets
#: window by window (see _in_windows).
_WINDOW = 8 * MAX_SAMPLES


def _packets(samples: NDArray[np.float64],
             encode: Callable[[NDArray[np.float64]], list[bytes]], progress: bool,
             bound: Optional[float] = None) -> list[bytes]:
    """encode(samples), a series' packets; with ``progress``, on a terminal,
    a long series is encoded under a progress bar over its samples.
    ``bound``: encode's max_error, if it has one."""
    try:
        if progress and samples.size > _WINDOW:
            with _progress_bar(samples.size, " samples", True, unit_scale=True) as bar:
                if not bar.disable:
                    if bound is not None:
                        return _between_cuts(samples, encode, bar, bound)
                    return _in_windows(samples, encode, bar)
        return encode(samples)
    except (ValueError, TypeError) as error:
        raise UserError(str(error)) from None


def _in_windows(samples: NDArray[np.float64],
                encode: Callable[[NDArray[np.float64]], list[bytes]],
                bar: tqdm[NoReturn]) -> list[bytes]:
    """The packets that encode(samples) gives, found window by window.

    The series functions choose each packet from its first sample and the
    MAX_SAMPLES samples from there on (a packet holds no more), never from
    samples further on.  So of the packets of one window of the series,
    those that start at least MAX_SAMPLES before the window's end are the
    packets of the whole series, and the next window starts where the first
    of the others did.  That encodes less than MAX_SAMPLES samples of each
    window twice, an eighth more work at most, paid only for the bar.
    """
    packets: list[bytes] = []
    start = 0
    while start < samples.size:
        end = min(start + _WINDOW, samples.size)
        covered = 0
        for packet in encode(samples[start:end]):
            if end < samples.size and covered + MAX_SAMPLES > end - start:
                break
            packets.append(packet)
            covered += inspect(packet, verify=False).sample_count
        start += covered
        bar.update(covered)
    return packets


def _between_cuts(samples: NDArray[np.float64],
                  encode: Callable[[NDArray[np.float64]], list[bytes]],
                  bar: tqdm[NoReturn], bound: float) -> list[bytes]:
    """The packets that encode(samples) gives with max_error=bound, found
    stretch by stretch: encode_series cuts a series at the multiples of
    131070 (so of _WINDOW) whose sample a packet can start from, and the
    stretches between such cuts encode to the packets of the whole."""
    cuts = [0] + [m for m in range(_WINDOW, samples.size, _WINDOW)
                  if abs(float(np.float32(samples[m])) - float(samples[m])) <= bound]
    cuts.append(samples.size)
    packets: list[bytes] = []
    for start, end in zip(cuts, cuts[1:]):
        packets += encode(samples[start:end])
        bar.update(end - start)
    return packets


# ----------------------------------------------------------------------------
# Commands
# ----------------------------------------------------------------------------


def _status(output: str, text: str) -> None:
    """The one-line report of a command that wrote `output`: on standard
    output, or on standard error when the data itself goes there."""
    print(f"{_shown(output) if output != STDIO else '<stdout>'}: {text}",
          file=sys.stderr if output == STDIO else sys.stdout)


# Above this share of the series' range, encode warns that the series came
# back damaged: a preset's settings can flatten readings far from the scale
# they were made for, and the ratio alone does not show it.
LARGE_ERROR_SHARE = 0.05


def _error_of(samples: NDArray[np.float64],
              decoded: NDArray[np.float64]) -> tuple[float, Optional[float]]:
    """The largest absolute error of the decoded samples, and that error as a
    share of the samples' range (None for a constant series decoded with an
    error)."""
    if samples.size == 0:
        return 0.0, 0.0
    largest = float(np.max(np.abs(decoded - samples)))
    span = float(samples.max() - samples.min())
    if span > 0.0:
        return largest, largest / span
    return largest, (0.0 if largest == 0.0 else None)


def _packet_output(packets: Sequence[bytes]) -> tuple[bytes, str, NDArray[np.float64]]:
    """A bare packet, or a container of several; their description; the series
    they decode to."""
    decoded = np.concatenate([decode(packet) for packet in packets])
    if len(packets) == 1:
        return packets[0], "1 packet", decoded
    return pack_container(packets), f"a container of {len(packets)} packets", decoded


def _bounded_output(samples: NDArray[np.float64], bound: _Bound, effort: Optional[Effort],
                    settings: dict[str, Any], *,
                    progress: bool = False) -> tuple[bytes, str, NDArray[np.float64]]:
    """encode --max-error: a bare packet when the whole series fits one (the
    bytes any packet decoder reads), else a frame.  --mode and --preset-id
    are a packet's settings, so with them the series stays in packets.

    ``progress`` draws a bar over the samples of a long series: over its
    packets, or over the blocks of its frame as the native library codes
    them.
    """
    chosen: Effort = effort or "fast"
    absolute = bound.absolute(samples)
    if settings or (0 < samples.size <= MAX_SAMPLES and absolute > 0.0):
        def encode(part: NDArray[np.float64]) -> list[bytes]:
            return encode_series(part, max_error=absolute, effort=chosen, **settings)
        try:
            packets = _packets(samples, encode, progress, absolute)
        except UserError:
            if settings:
                raise
            packets = []  # a first sample no packet can start with: the frame can
        if settings or len(packets) == 1:
            return _packet_output(packets)
    with _progress_bar(samples.size, " samples", progress, unit_scale=True) as bar:
        hook = None if bar.disable else bar.update
        try:
            if bound.relative:
                frame = compress(samples, max_error_rel=bound.value, effort=chosen, progress=hook)
            else:
                frame = compress(samples, max_error=bound.value, effort=chosen, progress=hook)
        except ValueError as error:
            raise UserError(str(error)) from None
    return frame, "a frame", decompress(frame)


def _packet_count(data: bytes) -> int:
    """The packets in what encode wrote: a packet, a container or a frame."""
    if is_frame(data):
        return describe(data)["packets"]
    return len(unpack_container(data)) if is_container(data) else 1


def _cmd_encode(args: argparse.Namespace) -> int:
    settings = _settings(args)
    bound = _chosen_bound(args.max_error, args.preset, settings)
    _check_bounded_flags(args, bound, settings)
    check_not_an_input(args.output, [args.input])
    _check_packet_output(args.output)
    samples = read_series(args.input, args.column, args.format)
    if bound is None:
        # A preset's packets have no bound that a frame could keep: they are
        # written as they are.
        data, kind, decoded = _packet_output(_encode(samples, args.preset, settings,
                                                     progress=args.progress))
    else:
        data, kind, decoded = _bounded_output(samples, bound, args.effort, settings,
                                              progress=args.progress)
    write_output(args.output, data, binary=True)
    largest, share = _error_of(samples, decoded)
    shown = "of a constant series" if share is None else f"{100.0 * share:.3g}% of the range"
    _status(args.output, f"{samples.size} samples in {kind}, {len(data)} bytes, "
                         f"ratio {8 * samples.size / len(data):.2f}, "
                         f"largest error {largest:.6g} ({shown})")
    if bound is None and (share is None or share > LARGE_ERROR_SHARE):
        print(f"warning: {_shown(args.input)}: the largest error is {shown}; "
              "give --max-error to choose the error you can accept", file=sys.stderr)
    return 0


def _decode_all(path: str, packets: Sequence[bytes]) -> NDArray[np.float64]:
    parts = []
    for index, packet in enumerate(packets):
        try:
            parts.append(decode(packet))
        except ValueError as error:
            where = path if len(packets) == 1 else f"{path}: packet {index + 1} of {len(packets)}"
            raise UserError(f"{where}: {error}") from None
    return np.concatenate(parts) if parts else np.empty(0, dtype=np.float64)


def _cmd_decode(args: argparse.Namespace) -> int:
    check_not_an_input(args.output, [args.packet])
    _series_form(args.output, args.format, args.column, writing=True)
    data = _read_bytes(args.packet)
    limit = memory_limit() if args.max_decoded_bytes is None else args.max_decoded_bytes
    if is_frame(data):
        try:
            info = describe(data)
            size = info["count"] * np.dtype(info["dtype"]).itemsize
            if size > limit:
                raise UserError(
                    f"{_shown(args.packet)}: the frame declares {info['count']} {info['dtype']} "
                    f"values ({size} bytes), more than the {limit} bytes allowed "
                    "(--max-decoded-bytes)")
            array = decompress(data)
        except ValueError as error:
            raise UserError(f"{_shown(args.packet)}: {error}") from None
        write_series(args.output, array, args.column, args.format)
        _status(args.output, f"{array.size} values from a frame ({array.dtype}, "
                             f"shape {array.shape})")
        return 0
    packets, _ = _split_packets(args.packet, data)
    # Each header states its sample count (bytes 4-5); a packet too short to
    # hold one is refused when decoded.
    declared = sum(p[4] | p[5] << 8 for p in packets if len(p) >= 6)
    if 8 * declared > limit:
        raise UserError(f"{_shown(args.packet)}: the packets declare {declared} samples "
                        f"({8 * declared} bytes), more than the {limit} bytes allowed "
                        "(--max-decoded-bytes)")
    samples = _decode_all(_shown(args.packet), packets)
    write_series(args.output, samples, args.column, args.format)
    _status(args.output, f"{samples.size} samples from {len(packets)} "
                         f"packet{'s' if len(packets) != 1 else ''}")
    return 0


def _inspect_record(name: str, packet: bytes) -> dict[str, Any]:
    info = inspect(packet, verify=False)
    return {
        "packet": name,
        "bytes": info.length,
        "samples": info.sample_count,
        "layout": info.layout,
        "mode": info.mode,
        "preset": info.preset,
        "preset_id": info.preset_id,
        "adaptive": info.adaptive,
        "first_sample": info.first_sample,
        "step": info.step,
        "step_units": info.step_units,
        "checksum": "ok" if info.checksum_valid else "BAD",
    }


def _frame_record(name: str, data: bytes) -> dict[str, Any]:
    info = describe(data)
    return {
        "frame": name,
        "bytes": len(data),
        "dtype": info["dtype"],
        "shape": list(info["shape"]),
        "elements": info["count"],
        "max_error": info["max_error"],
        "nonfinite": info["nonfinite"],
        "segments": {kind: {"segments": part[0], "elements": part[1]}
                     for kind, part in (("raw", info["segments"]["raw"]),
                                        ("constant", info["segments"]["constant"]),
                                        ("packets", info["segments"]["packets"]),
                                        ("lattice", info["segments"]["lattice"]))},
        "packets": info["packets"],
        "checksum": "ok",  # describe refuses a frame whose checksum does not match
    }


def _frame_line(record: dict[str, Any]) -> str:
    bound = record["max_error"]
    segments = ", ".join(
        f"{kind} {part['segments']} ({part['elements']} values)"
        for kind, part in record["segments"].items() if part["segments"]
    ) or "none"
    return (
        f"{record['frame']}: frame, {record['bytes']} bytes, {record['dtype']}, "
        f"shape {tuple(record['shape'])}, {record['elements']} values, "
        f"bound {'lossless' if bound == 0 else repr(bound)}, segments: {segments}, "
        f"{record['packets']} packets, {record['nonfinite']} NaN or infinite, checksum ok"
    )


def _cmd_inspect(args: argparse.Namespace) -> int:
    failed = False
    records = []
    for path in args.packets:
        try:
            data = _read_bytes(path)
            if is_frame(data):
                try:
                    frame = _frame_record(_shown(path), data)
                except ValueError as error:
                    raise UserError(f"{_shown(path)}: {error}") from None
                records.append(frame)
                if not args.json:
                    print(_frame_line(frame))
                continue
            packets, in_container = _split_packets(path, data)
        except UserError as error:
            print(f"error: {error}", file=sys.stderr)
            failed = True
            continue
        for index, packet in enumerate(packets):
            name = f"{_shown(path)}#{index + 1}" if in_container else _shown(path)
            try:
                record = _inspect_record(name, packet)
            except ValueError as error:
                print(f"error: {name}: {error}", file=sys.stderr)
                failed = True
                continue
            failed = failed or record["checksum"] != "ok"
            records.append(record)
            if not args.json:
                preset = record["preset"] or "-"
                print(
                    f"{name}: {record['bytes']} bytes, {record['samples']} samples, "
                    f"layout {record['layout']}, mode {record['mode']}, "
                    f"preset {preset} ({record['preset_id']}), "
                    f"adaptive {'yes' if record['adaptive'] else 'no'}, "
                    f"first {record['first_sample']!r}, step {record['step']!r} "
                    f"({record['step_units']} units), checksum {record['checksum']}"
                )
    if args.json:
        json.dump(records, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 1 if failed else 0


@dataclass
class _Result:
    input: str
    setting: str
    samples: int
    packets: int = 0
    bytes: int = 0
    bits_per_sample: float = math.nan
    ratio: float = math.nan
    max_abs_error: float = math.nan
    rmse: float = math.nan
    error_of_range: Optional[float] = None
    # The absolute bound of a bounded row (a share of the range resolved).
    bound: Optional[float] = None
    error: Optional[str] = None
    decoded: Optional[NDArray[np.float64]] = None

    def as_json(self) -> dict[str, Any]:
        record = {key: value for key, value in vars(self).items() if key != "decoded"}
        for key, value in record.items():
            if isinstance(value, float) and not math.isfinite(value):
                record[key] = None
        return record


def _evaluate_one(name: str, samples: NDArray[np.float64], label: str,
                  preset: Optional[PresetName], bound: Optional[_Bound],
                  effort: Optional[Effort], settings: dict[str, Any]) -> _Result:
    """One row: what encode writes with these settings, its size and its error."""
    result = _Result(name, label, int(samples.size))
    try:
        if bound is None:
            data, _, decoded = _packet_output(_encode(samples, preset, settings))
        else:
            # The error-bounded encoder takes only the settings it does not choose.
            kept = {key: value for key, value in settings.items() if key in _BOUNDED_SETTINGS}
            data, _, decoded = _bounded_output(samples, bound, effort, kept)
            result.bound = bound.absolute(samples)
    except UserError as error:
        result.error = str(error)
        return result
    result.packets = _packet_count(data)
    result.bytes = len(data)
    result.bits_per_sample = 8.0 * len(data) / samples.size
    result.ratio = 8.0 * samples.size / len(data)
    result.max_abs_error, result.error_of_range = _error_of(samples, decoded)
    result.rmse = float(np.sqrt(np.mean(np.square(decoded - samples))))
    result.decoded = decoded
    return result


def _table(results: Sequence[_Result]) -> str:
    header = ("input", "setting", "samples", "bytes", "bits/sample", "ratio",
              "max |error|", "RMSE", "error/range")
    rows: list[tuple[str, ...]] = []
    for r in results:
        if r.error is not None:
            rows.append((r.input, r.setting, str(r.samples), f"failed: {r.error}"))
            continue
        share = "-" if r.error_of_range is None else f"{100.0 * r.error_of_range:.3f}%"
        if r.error_of_range is not None and r.error_of_range > LARGE_ERROR_SHARE:
            share += " !"
        rows.append((r.input, r.setting, str(r.samples), str(r.bytes), f"{r.bits_per_sample:.3f}",
                     f"{r.ratio:.2f}", f"{r.max_abs_error:.6g}", f"{r.rmse:.6g}", share))
    widths = [len(h) for h in header]
    for row in rows:
        if len(row) == len(header):
            widths = [max(w, len(cell)) for w, cell in zip(widths, row)]
    # Text columns to the left, numbers to the right.
    def line(row: Sequence[str]) -> str:
        cells = [cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i])
                 for i, cell in enumerate(row[:3])]
        if len(row) == len(header):
            cells += [cell.rjust(widths[i]) for i, cell in enumerate(row[3:], start=3)]
        else:
            cells += list(row[3:])
        return "  ".join(cells).rstrip()
    return "\n".join([line(header)] + [line(row) for row in rows])


def _setting_plan(
    args: argparse.Namespace, settings: dict[str, Any],
) -> list[tuple[str, Optional[PresetName], Optional[_Bound]]]:
    """evaluate's rows for each input: a label, and the preset or the bound to
    encode with.  With none named, all presets and encode's default bound."""
    given: Optional[list[str]] = args.presets
    bound = _chosen_bound(args.max_error, given, settings)
    _check_bounded_flags(args, bound, {})
    if given is None:
        given = [] if args.max_error is not None else ["all"]
    by_name: dict[str, PresetName] = {name: name for name in PRESETS}
    for name in given:
        if name != "all" and name not in by_name:
            raise UserError(f"unknown preset {name!r}; choose all or any of: {', '.join(PRESETS)}")
    names = list(PRESETS) if "all" in given else [by_name[name] for name in given]
    plan: list[tuple[str, Optional[PresetName], Optional[_Bound]]] = [
        (name, name, None) for name in names
    ]
    if bound is not None:
        label = f"max_error={bound}"
        if args.effort == "thorough":
            label += ",thorough"
        plan.append((label, None, bound))
    return plan


def _cmd_evaluate(args: argparse.Namespace) -> int:
    plots = _plot_files(args)
    settings = _settings(args)
    plan = _setting_plan(args, settings)
    series = [(_shown(path), read_series(path, args.column, args.format)) for path in args.inputs]
    results: list[_Result] = []
    with _progress_bar(len(series) * len(plan), " encodings", args.progress) as bar:
        for path, samples in series:
            for label, preset, bound in plan:
                results.append(_evaluate_one(path, samples, label, preset, bound, args.effort,
                                             settings))
                bar.update()
    # With the plot on standard output, the report goes to standard error.
    report = sys.stderr if args.plot == STDIO else sys.stdout
    if args.json:
        json.dump([r.as_json() for r in results], report, indent=2)
        report.write("\n")
    else:
        print(_table(results), file=report)
        if any(r.error_of_range is not None and r.error_of_range > LARGE_ERROR_SHARE
               for r in results):
            print(f"! the largest error is more than {100 * LARGE_ERROR_SHARE:g}% of the "
                  "series' range: give --max-error to choose the error", file=report)
    _plot(plots, series, results, args.unit)
    if not args.json and args.plot != STDIO:
        for file in plots:
            print(f"plot written to {file}")
    return 1 if any(r.error is not None for r in results) else 0


# ----------------------------------------------------------------------------
# Plot
# ----------------------------------------------------------------------------


def _plot_files(args: argparse.Namespace) -> list[str]:
    """--plot's files, one per input, checked before any work: matplotlib is
    there, it writes the form asked, and no file is an input."""
    if args.plot is None:
        return []
    if args.plot == STDIO and len(args.inputs) > 1:
        raise UserError("--plot -: several inputs make one image each, which standard output "
                        "cannot take apart; give a file name such as plot.png")
    try:
        plotting.require_matplotlib()
        plotting.check_form(_plot_form(args.plot))
    except plotting.MatplotlibMissing:
        raise UserError("--plot needs matplotlib, which is not installed: "
                        f"{plotting.INSTALL_HINT}") from None
    except ValueError as error:
        raise UserError(f"{args.plot}: {error}") from None
    files = plotting.file_names(args.plot, [_shown(path) for path in args.inputs])
    for file in files:
        check_not_an_input(file, args.inputs)
    return files


def _plot_form(path: str) -> str:
    return "png" if path == STDIO else Path(path).suffix.lower().lstrip(".") or "png"


def _plot(files: Sequence[str], series: Sequence[tuple[str, NDArray[np.float64]]],
          results: Sequence[_Result], unit: Optional[str]) -> None:
    """One image per input: its series, decodings and errors."""
    for file, (name, samples) in zip(files, series):
        decodings = [plotting.Decoding(r.setting, r.decoded, r.bytes, r.bound)
                     for r in results if r.input == name and r.decoded is not None]
        figure = plotting.figure(name, samples, decodings, unit=unit)
        write_output(file, plotting.image(figure, _plot_form(file)), binary=True)


# ----------------------------------------------------------------------------
# Entry point
# ----------------------------------------------------------------------------


def _add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=True,
                        help="a progress bar with the rate and the time left on stderr, when "
                             "it is a terminal (default: on)")


def _parser(prog: Optional[str]) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog or "orb-iot",
        description="Encode sensor series into small CRC-guarded packets, decode, "
                    "inspect and evaluate them.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    column_help = "CSV column: header name or 0-based index (default: the first)"
    read_form_help = ("form of the series file: npy, csv or text (default: from its name; "
                      "text for - and for other names)")

    enc = commands.add_parser(
        "encode", help="encode a series into a packet (or a frame)",
        description="Encode a series within an error bound: --max-error, or by default 1% of "
        "the series' range. A series that fits one packet is written as that packet, any other "
        "as a frame. A preset or single settings (--step, --threshold, ...) encode with a "
        "preset's settings instead, which bound nothing; a series that needs several packets "
        "is then written as a container of them.")
    enc.add_argument("input", metavar="INPUT",
                     help="series: .npy, .csv, or one number per line; - for stdin")
    enc.add_argument("-o", "--output", metavar="PACKET", required=True,
                     help="packet file to write; - for stdout")
    enc.add_argument("--column", metavar="COLUMN", help=column_help)
    enc.add_argument("--format", choices=SERIES_FORMS, help=read_form_help)
    choice = enc.add_mutually_exclusive_group()
    choice.add_argument("--preset", choices=list(PRESETS), metavar="NAME",
                        help=f"encode with a preset's settings, without a bound: "
                             f"{', '.join(PRESETS)} (single settings alone start from generic)")
    choice.add_argument("--max-error", type=_max_error, metavar="E",
                        help="every sample decodes within E, a number (0: lossless) or a share "
                             f"of the series' range such as 1%% (default: {100 * DEFAULT_BOUND.value:g}%% "
                             "unless a preset or single settings are given)")
    enc.add_argument("--effort", choices=_EFFORTS,
                     help="error-bounded encoding: fast (default) or thorough (a wider search "
                          "for smaller output)")
    _add_progress(enc)
    _add_settings(enc)
    enc.set_defaults(run=_cmd_encode)

    dec = commands.add_parser("decode", help="decode a packet, container or frame into a series")
    dec.add_argument("packet", metavar="PACKET",
                     help="packet, container or frame file; - for stdin")
    dec.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                     help="series file: .npy, .csv, or one number per line (.txt, .dat or no "
                          "extension); - for stdout")
    dec.add_argument("--column", metavar="NAME", help="header of the CSV column (default value)")
    dec.add_argument("--format", choices=SERIES_FORMS,
                     help="form to write: npy, csv or text (default: from the output's name; "
                          "text for -)")
    dec.add_argument("--max-decoded-bytes", type=_byte_count, metavar="SIZE",
                     help="refuse input that declares more decoded bytes than SIZE (a number "
                          "of bytes, or with K, M or G); default: half this machine's memory")
    dec.set_defaults(run=_cmd_decode)

    ins = commands.add_parser("inspect", help="show packet headers, one line per packet, and "
                                              "frames, one line per frame")
    ins.add_argument("packets", metavar="PACKET", nargs="+",
                     help="packet, container or frame file; - for stdin")
    ins.add_argument("--json", action="store_true", help="print JSON instead of lines")
    ins.set_defaults(run=_cmd_inspect)

    ev = commands.add_parser("evaluate", help="compare packet sizes and errors of settings",
                             description="Encode and decode each input with each setting and "
                             "report size and error.")
    ev.add_argument("inputs", metavar="INPUT", nargs="+", help="series file; - for stdin")
    ev.add_argument("--presets", nargs="+", metavar="NAME",
                    help="'all' or preset names; by default all, with encode's default bound "
                         "too (1%% of the range) unless single settings are given, and none "
                         "with --max-error")
    ev.add_argument("--max-error", type=_max_error, metavar="E",
                    help="also evaluate error-bounded encoding within E, as encode takes it: "
                         "a number or a share of the range such as 1%% (of the settings, only "
                         "--mode and --preset-id apply to it)")
    ev.add_argument("--effort", choices=_EFFORTS,
                    help="error-bounded encoding: fast (default) or thorough")
    ev.add_argument("--column", metavar="COLUMN", help=column_help)
    ev.add_argument("--format", choices=SERIES_FORMS, help=read_form_help)
    ev.add_argument("--json", action="store_true", help="print JSON instead of a table")
    ev.add_argument("--plot", metavar="FILE.png",  # - for stdout
                    help="draw each input, its decodings and their errors; with several inputs "
                         "one file each, FILE-NAME.png after the input's name (needs "
                         f"matplotlib: {plotting.INSTALL_HINT})")
    ev.add_argument("--unit", metavar="UNIT",
                    help="unit of the samples, for the plot's value and error axes (such as "
                         "°C or Pa)")
    _add_progress(ev)
    _add_settings(ev)
    ev.set_defaults(run=_cmd_evaluate)
    return parser


def _byte_count(text: str) -> int:
    """A size such as 1000, 64K, 512M or 2G (powers of 1024)."""
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    digits = text[:-1] if scale > 1 else text
    try:
        value = int(digits)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (bytes, or a number with K, M "
                                         "or G)") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a size is not negative: {text!r}")
    return value * scale


class _Stopped(BaseException):
    """A termination signal, raised where the program is so that every
    cleanup on the way out runs (a half-written output's temporary file is
    removed) as it does for Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum: int, frame: Any) -> None:
    raise _Stopped(signum)


@contextlib.contextmanager
def _stopping_cleanly() -> Any:
    """SIGTERM (what timeout, service managers and container stops send) and
    SIGHUP end the command through its cleanup paths; the handlers before
    are restored after, for callers of main() in a longer-lived program."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    wanted = [s for s in ("SIGTERM", "SIGHUP") if hasattr(signal, s)]
    before = {name: signal.signal(getattr(signal, name), _stop) for name in wanted}
    try:
        yield
    finally:
        for name, handler in before.items():
            signal.signal(getattr(signal, name), handler)


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser(prog).parse_args(argv)
    try:
        with _stopping_cleanly():
            run: Callable[[argparse.Namespace], int] = args.run
            return run(args)
    except _Stopped as stopped:
        return 128 + stopped.signum
    except UserError as error:
        sys.stdout.flush()
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # Output piped into a program that stopped reading (head): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
