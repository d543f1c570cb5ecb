"""Tables on the command line: CSV and Parquet files, and the Zarr stores
that ``encode`` writes from them and ``decode`` reads back.

A table is a header of column names over rows of cells, the way readings
are kept beside their timestamps and labels.  ``encode readings.csv -o
readings.zarr`` writes a Zarr group (format 3) with one array per column,
in the file's order (recorded in the group's ``"columns"`` attribute, since
Zarr lists its arrays by name), each along the one dimension ``"row"``:

* coded columns (those named with ``--columns``, else every column whose
  first cell is a number) go through the codec's Zarr serializer within the
  bound, resolved once per column so that every chunk keeps the same one;
* carried columns (timestamps, labels, anything else) are stored losslessly
  with Zarr's own codecs: a CSV's cells as text, exactly as they were, a
  Parquet column with its own type.

``xarray.open_zarr`` opens such a store as a dataset (its metadata is
consolidated, as xarray expects) and ``.to_dataframe()`` gives pandas a
table.  ``decode readings.zarr -o back.csv`` (or ``.parquet``) writes the
columns back in their order under the same header: carried cells as they
were, each coded value as the shortest text that reads back to the same
double.

Every refusal names the file, the row (1 for the first row under the
header) and the column, and comes before anything is written: the store is
built beside the output under a temporary name and renamed into place only
when it is whole.
"""

from __future__ import annotations

import csv
import io
import math
import os
import secrets
import shutil
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from orb_iot.cli.errors import UserError


#: The names of table files, by form.
TABLE_SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}
#: Rows per chunk of each column's array.
CHUNK_ROWS = 1 << 20
#: The group attribute that keeps the columns' order.
COLUMNS_ATTRIBUTE = "columns"
DIMENSION = "row"

PARQUET_HINT = "pip install 'orb_iot[parquet]' (or pip install pyarrow)"
ZARR_HINT = "pip install 'orb_iot[zarr]' (or pip install zarr)"


class TableError(UserError):
    """Bad input or output: a one-line message naming the file, row and column."""


@dataclass
class Column:
    """One column: its name, its values, and whether the codec codes it."""

    name: str
    values: NDArray[Any]
    coded: bool


def table_form(path: str, given: Optional[str] = None) -> Optional[str]:
    """"csv" or "parquet" for a table file's name (or ``given``), else None."""
    if given in ("csv", "parquet"):
        return given
    return TABLE_SUFFIXES.get(Path(path).suffix.lower())


def is_table_store(path: str) -> bool:
    """Whether ``path`` names a Zarr store: a name ending in .zarr, or a
    directory holding a group's zarr.json."""
    return path.lower().rstrip("/").endswith(".zarr") or (Path(path) / "zarr.json").is_file()


# ----------------------------------------------------------------------------
# Reading tables
# ----------------------------------------------------------------------------


def read_table(path: str, data: bytes, form: str, coded: Optional[Sequence[str]]) -> list[Column]:
    """The columns of a CSV or Parquet file; ``coded`` names the columns to
    code (None: every numeric one)."""
    columns = _read_csv(path, data, coded) if form == "csv" else _read_parquet(path, data, coded)
    _check_names(path, [c.name for c in columns], coded)
    if not any(c.coded for c in columns):
        raise TableError(f"{path}: no column holds numbers to code (name them with --columns)")
    return columns


def _check_names(path: str, names: Sequence[str], coded: Optional[Sequence[str]]) -> None:
    seen: set[str] = set()
    for name in names:
        # A column becomes an array of the store under its name.
        if not name or "/" in name or name.startswith("__") or name in (".", ".."):
            raise TableError(f"{path}: column {name!r}: a column name must be non-empty, "
                             "without '/', and not start with '__' (it names a Zarr array)")
        if name in seen:
            raise TableError(f"{path}: column {name!r} appears twice in the header")
        seen.add(name)
    for name in coded or ():
        if name not in seen:
            raise TableError(f"{path}: no column named {name!r}; the header has "
                             f"{', '.join(names)}")


def _read_csv(path: str, data: bytes, coded: Optional[Sequence[str]]) -> list[Column]:
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise TableError(f"{path}: not a text file") from None
    reader = csv.reader(io.StringIO(text, newline=""))
    header: Optional[list[str]] = None
    cells: list[list[str]] = []
    lines: list[int] = []
    try:
        for row in reader:
            if not row:
                continue  # blank lines separate nothing
            if header is None:
                header = row
                continue
            if len(row) != len(header):
                where = f"{path}, row {len(cells) + 1} (line {reader.line_num})"
                if len(row) < len(header):
                    raise TableError(f"{where}, column {header[len(row)]!r}: no cell (the row has "
                                     f"{len(row)} cells, the header {len(header)})")
                raise TableError(f"{where}: {len(row)} cells, past the header's last column "
                                 f"{header[-1]!r} ({len(header)} columns)")
            cells.append(row)
            lines.append(reader.line_num)
    except csv.Error as error:
        raise TableError(f"{path}, line {reader.line_num}: {error}") from None
    if header is None:
        raise TableError(f"{path}: empty file; a table needs a header and rows")
    if not cells:
        raise TableError(f"{path}: no rows under the header")
    _check_names(path, header, coded)
    columns = []
    for index, name in enumerate(header):
        texts = [row[index] for row in cells]
        if not any(t.strip() for t in texts):
            raise TableError(f"{path}, column {name!r}: empty (no row has a value)")
        wanted = name in coded if coded is not None else _is_number(texts[0])
        if wanted:
            columns.append(Column(name, _numbers(path, name, texts), True))
        else:
            columns.append(Column(name, np.array(texts, dtype=np.str_), False))
    return columns


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _numbers(path: str, name: str, texts: Sequence[str]) -> NDArray[np.float64]:
    values = np.empty(len(texts), dtype=np.float64)
    for row, text in enumerate(texts):
        try:
            values[row] = float(text)
        except ValueError:
            shown = text if len(text) <= 40 else text[:37] + "..."
            what = "empty cell" if not text.strip() else f"not a number: {shown!r}"
            raise TableError(f"{path}, row {row + 1}, column {name!r}: {what} (a coded column "
                             "holds numbers only)") from None
    return values


def _zarr() -> tuple[Any, Any]:
    """Zarr, and the codec's serializer for its format 3 arrays."""
    try:
        import zarr

        from orb_iot.zarr import OrbIotSerializer
    except ImportError:
        raise TableError(f"a Zarr store needs zarr 3, which is not installed: {ZARR_HINT}") from None
    return zarr, OrbIotSerializer


def _pyarrow() -> Any:
    try:
        import pyarrow  # noqa: F401
        import pyarrow.parquet
    except ImportError:
        raise TableError(f"Parquet needs pyarrow, which is not installed: {PARQUET_HINT}") from None
    return pyarrow


def _read_parquet(path: str, data: bytes, coded: Optional[Sequence[str]]) -> list[Column]:
    pa = _pyarrow()
    try:
        # On one thread: Arrow's pool of reading threads, started by a read
        # just before the program exits (a refused column, a short file),
        # can abort the interpreter's exit ("terminate called without an
        # active exception", seen on a loaded machine); a table read whole
        # from memory gains little from it.
        table = pa.parquet.read_table(pa.BufferReader(data), use_threads=False)
    except (pa.ArrowException, OSError) as error:
        raise TableError(f"{path}: not a readable Parquet file: {error}") from None
    if table.num_rows == 0:
        raise TableError(f"{path}: no rows")
    names = [str(name) for name in table.column_names]
    _check_names(path, names, coded)
    columns = []
    for name, chunked in zip(names, table.columns):
        kind = chunked.type
        numeric = pa.types.is_integer(kind) or pa.types.is_floating(kind)
        if chunked.null_count == chunked.length():
            raise TableError(f"{path}, column {name!r}: empty (no row has a value)")
        if chunked.null_count:
            row = next(i for i, v in enumerate(chunked.is_null().to_pylist()) if v)
            raise TableError(f"{path}, row {row + 1}, column {name!r}: missing value (null); "
                             "fill or drop missing readings first")
        wanted = name in coded if coded is not None else numeric
        if wanted and not numeric:
            first = chunked[0].as_py()
            raise TableError(f"{path}, row 1, column {name!r}: holds {kind} ({first!r}), not "
                             "numbers to code")
        if wanted:
            columns.append(Column(name, chunked.to_numpy(), True))
            continue
        if not (pa.types.is_string(kind) or pa.types.is_large_string(kind) or numeric
                or pa.types.is_boolean(kind) or pa.types.is_date32(kind)
                or (pa.types.is_timestamp(kind) and kind.tz is None)):
            raise TableError(f"{path}, column {name!r}: its type {kind} cannot be carried in "
                             "a Zarr array; convert it to text or numbers first")
        values = chunked.to_numpy(zero_copy_only=False)
        if values.dtype == object:
            values = values.astype(np.str_)
        columns.append(Column(name, values, False))
    return columns


# ----------------------------------------------------------------------------
# Writing the store
# ----------------------------------------------------------------------------


@dataclass
class CodedReport:
    """What one coded column came to: its bound, stored bytes and error."""

    name: str
    bound: float
    stored: int
    raw: int
    largest: float
    share: Optional[float]


def write_store(path: str, columns: Sequence[Column], *, share: Optional[float],
                absolute: Optional[float], effort: str) -> list[CodedReport]:
    """Write the columns as a Zarr group at ``path``, coded columns within
    ``absolute`` or within ``share`` of each column's range.

    The group is built beside ``path`` and renamed into place when whole;
    an existing store there is replaced, anything else refused.
    """
    zarr, serializer = _zarr()
    target = Path(path)
    if target.exists() and not (target / "zarr.json").is_file():
        raise TableError(f"{path}: exists and is not a Zarr store; choose another name")
    temporary = target.parent / f".{target.name}.{secrets.token_hex(4)}.part"
    reports = []
    try:
        group = zarr.open_group(str(temporary), mode="w", zarr_format=3)
        group.attrs[COLUMNS_ATTRIBUTE] = [c.name for c in columns]
        for column in columns:
            values = column.values
            chunks = (max(1, min(values.size, CHUNK_ROWS)),)
            if column.coded:
                bound = _column_bound(values, share, absolute)
                array = group.create_array(
                    column.name, shape=values.shape, dtype=values.dtype, chunks=chunks,
                    dimension_names=[DIMENSION], compressors=None,
                    fill_value=np.nan if values.dtype.kind == "f" else 0,
                    serializer=serializer(max_error=bound, effort=effort))
                array[...] = values
                back = np.asarray(array[...])
                reports.append(_report(column.name, values, back, bound,
                                       array.nbytes_stored()))
            else:
                # Text as Zarr's variable-length UTF-8 strings, which readers
                # of format 3 share, rather than fixed-width UTF-32.
                dtype: Any = str if values.dtype.kind in "UO" else values.dtype
                array = group.create_array(column.name, shape=values.shape, dtype=dtype,
                                           chunks=chunks, dimension_names=[DIMENSION])
                array[...] = values
        with warnings.catch_warnings():
            # xarray reads a store's consolidated metadata first, and warns
            # without it; Zarr notes that format 3 does not define it yet.
            warnings.simplefilter("ignore")
            zarr.consolidate_metadata(str(temporary))
        _replace_directory(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    return reports


def _column_bound(values: NDArray[Any], share: Optional[float],
                  absolute: Optional[float]) -> float:
    if absolute is not None:
        return absolute
    assert share is not None
    finite = values[np.isfinite(values)] if values.dtype.kind == "f" else values
    if finite.size == 0:
        return 0.0
    return share * (float(finite.max()) - float(finite.min()))


def _report(name: str, values: NDArray[Any], back: NDArray[Any], bound: float,
            stored: int) -> CodedReport:
    original = values.astype(np.float64)
    decoded = back.astype(np.float64)
    finite = np.isfinite(original)
    largest = float(np.max(np.abs(decoded[finite] - original[finite]))) if finite.any() else 0.0
    span = float(original[finite].max() - original[finite].min()) if finite.any() else 0.0
    share = largest / span if span > 0 else (0.0 if largest == 0 else None)
    return CodedReport(name, bound, stored, values.nbytes, largest, share)


def _replace_directory(new: Path, target: Path) -> None:
    """Put the finished store ``new`` at ``target``, replacing a store there."""
    if not target.exists():
        os.replace(new, target)
        return
    old = target.parent / f".{target.name}.{secrets.token_hex(4)}.old"
    os.replace(target, old)
    try:
        os.replace(new, target)
    except OSError:
        os.replace(old, target)
        raise
    shutil.rmtree(old, ignore_errors=True)


# ----------------------------------------------------------------------------
# Reading the store, writing tables
# ----------------------------------------------------------------------------


def read_store(path: str, limit: int) -> list[Column]:
    """The columns of a store written by :func:`write_store`, in their order;
    a store whose arrays declare more than ``limit`` bytes is refused."""
    zarr, serializer = _zarr()
    if not (Path(path) / "zarr.json").is_file():
        raise TableError(f"{path}: not a Zarr store (no zarr.json)")
    try:
        group = zarr.open_group(path, mode="r")
    except (ValueError, TypeError, OSError, KeyError) as error:
        raise TableError(f"{path}: not a readable Zarr group: {error}") from None
    arrays = dict(group.arrays())
    # Refused before anything is read: what the arrays' metadata declare.
    declared = sum(math.prod(array.shape) * array.dtype.itemsize for array in arrays.values()
                   if getattr(array.dtype, "itemsize", 0))
    if declared > limit:
        raise TableError(f"{path}: the arrays declare {declared} bytes, more than the {limit} "
                         "bytes allowed (--max-decoded-bytes)")
    order = group.attrs.get(COLUMNS_ATTRIBUTE)
    names = [str(n) for n in order] if isinstance(order, list) else sorted(arrays)
    columns = []
    length: Optional[int] = None
    for name in names:
        if name not in arrays:
            raise TableError(f"{path}: column {name!r} has no array in the store")
        array = arrays[name]
        if array.ndim != 1 or (length is not None and array.shape[0] != length):
            raise TableError(f"{path}, column {name!r}: shape {array.shape}; the columns of a "
                             "table are one-dimensional and of one length")
        length = array.shape[0]
        try:
            values = np.asarray(array[...])
        except ValueError as error:
            raise TableError(f"{path}, column {name!r}: {error}") from None
        coded = isinstance(getattr(array, "serializer", None), serializer)
        columns.append(Column(name, values, coded))
    if not columns:
        raise TableError(f"{path}: the store holds no arrays")
    return columns


def _cell(value: Any, kind: str) -> str:
    if kind == "f":
        return repr(float(value))  # the shortest text that reads back to the same double
    if kind in "iub":
        return str(value.item() if hasattr(value, "item") else value)
    return str(value)


def write_table(columns: Sequence[Column], form: str) -> bytes:
    """The bytes of a CSV or Parquet file holding the columns."""
    if form == "parquet":
        pa = _pyarrow()
        table = pa.table({c.name: c.values for c in columns})
        sink = io.BytesIO()
        pa.parquet.write_table(table, sink)
        return sink.getvalue()
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([c.name for c in columns])
    kinds = [c.values.dtype.kind for c in columns]
    for row in range(columns[0].values.size):
        writer.writerow([_cell(c.values[row], kind) for c, kind in zip(columns, kinds)])
    return out.getvalue().encode()

