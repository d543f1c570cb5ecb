"""Series files: ``.npy``, a column of a CSV, or one number per line
(see the package's description), read as finite float64 samples and
written back in the form the name asks for."""

from __future__ import annotations

import csv
import io
import math
from pathlib import Path
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

from orb_iot.cli.errors import UserError
from orb_iot.cli.files import STDIO, _read_bytes, _shown, write_output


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
                form: Optional[str] = None, *, whole_arrays: bool = False) -> NDArray[Any]:
    """Read a series file (see the module's docstring) as finite float64 samples.

    With ``whole_arrays``, a ``.npy`` array of more than one dimension (and
    no ``--column``) comes back as it is, with its dtype, NaN and infinities:
    a frame holds it whole.
    """
    form = _series_form(path, form, column, writing=False)
    data = _read_bytes(path)
    name = _shown(path)
    if form == "npy":
        values = _read_npy(name, data, column, whole_arrays)
    elif form == "csv":
        try:
            values = _read_csv(name, _read_text(name, data), column if column is not None else "0")
        except UserError as error:
            if column is not None or "not a number" not in str(error):
                raise
            # The first column of a table is often a timestamp or a label.
            raise UserError(f"{error}; pick the column to encode with --column NAME, or keep "
                            "the whole table in a Zarr store: -o NAME.zarr") from None
    else:
        numbers = []
        for line, text in enumerate(_read_text(name, data).splitlines(), start=1):
            if text.strip():
                numbers.append(_number(name, line, text))
        values = np.array(numbers, dtype=np.float64)
    if values.size == 0:
        raise UserError(f"{name}: no samples")
    return values


def _read_npy(path: str, data: bytes, column: Optional[str],
              whole_arrays: bool = False) -> NDArray[Any]:
    try:
        loaded: object = np.load(io.BytesIO(data), allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"{path}: not a readable .npy array: {error}") from None
    if not isinstance(loaded, np.ndarray) or loaded.dtype.kind not in "biuf":
        kind = loaded.dtype if isinstance(loaded, np.ndarray) else type(loaded).__name__
        raise UserError(f"{path}: holds {kind}, not real numbers")
    array = loaded
    if whole_arrays and column is None and array.ndim > 1:
        return array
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
