"""Tables on the command line: CSV and Parquet into a Zarr store and back,
2-D .npy arrays through frames, and the refusals of bad tables."""

import csv
import io
import warnings

import pytest

np = pytest.importorskip("numpy")
zarr = pytest.importorskip("zarr")

from test_cli import SENSORS, cli  # noqa: E402

if not hasattr(zarr, "create_array"):
    pytest.skip("tables need Zarr 3 (format 3 stores)", allow_module_level=True)


def chicago_table(path, rows=400):
    """time,temperature,station: a real series with its dates and a label
    (one holding the CSV's delimiter, so that it must be quoted)."""
    values = SENSORS.joinpath("temperature_chicago_daily.txt").read_text().split()[:rows]
    days = np.datetime64("2000-01-01") + np.arange(rows)
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["time", "temperature", "station"])
        for row, (day, value) in enumerate(zip(days, values)):
            writer.writerow([str(day), value, "O'Hare" if row % 7 else "Chicago, IL"])
    return values


def test_a_csv_table_goes_into_zarr_and_back(tmp_path):
    values = chicago_table(tmp_path / "readings.csv")
    out = cli("encode", "readings.csv", "-o", "readings.zarr", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "temperature coded" in out.stdout and "time, station carried" in out.stdout

    # Zarr format 3, one array per column along "row", the columns' order kept.
    group = zarr.open_group(str(tmp_path / "readings.zarr"), mode="r")
    assert group.metadata.zarr_format == 3
    assert list(group.attrs["columns"]) == ["time", "temperature", "station"]
    temperature = np.asarray(group["temperature"][...])
    expected = np.array(values, dtype=float)
    bound = 0.01 * np.ptp(expected)
    assert np.max(np.abs(temperature - expected)) <= bound

    # xarray and pandas open it as it is, without a warning.
    xr = pytest.importorskip("xarray")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        frame = xr.open_zarr(str(tmp_path / "readings.zarr")).to_dataframe()
    assert list(frame["time"][:2]) == ["2000-01-01", "2000-01-02"]

    out = cli("decode", "readings.zarr", "-o", "back.csv", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    original = list(csv.reader(io.StringIO((tmp_path / "readings.csv").read_text())))
    back = list(csv.reader(io.StringIO((tmp_path / "back.csv").read_text())))
    assert back[0] == original[0]
    for row, (was, now) in enumerate(zip(original[1:], back[1:])):
        assert (now[0], now[2]) == (was[0], was[2])  # carried exactly
        # Each coded value as the shortest text that reads back to its double.
        assert now[1] == repr(float(temperature[row]))
    assert len(back) == len(original)


def test_named_columns_are_coded_and_the_others_carried(tmp_path):
    (tmp_path / "t.csv").write_text("id,a,b\n1,0.5,10\n2,0.75,20\n3,1.0,30\n")
    out = cli("encode", "t.csv", "-o", "t.zarr", "--columns", "a", "--max-error", "0.001",
              cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert cli("decode", "t.zarr", "-o", "back.csv", cwd=tmp_path).returncode == 0
    back = (tmp_path / "back.csv").read_text().splitlines()
    assert back == ["id,a,b", "1,0.5,10", "2,0.75,20", "3,1.0,30"]
    # A second encode replaces the store whole.
    assert cli("encode", "t.csv", "-o", "t.zarr", cwd=tmp_path).returncode == 0


def test_parquet_tables_keep_their_types(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    n = 300
    rng = np.random.default_rng(3)
    table = pa.table({
        "when": pa.array(np.datetime64("2024-01-01T00:00:00") + 60 * np.arange(n).astype("timedelta64[s]")),
        "flow": pa.array(np.cumsum(rng.normal(size=n))),
        "count": pa.array(np.arange(n, dtype=np.int32)),
        "site": pa.array(["weir"] * n),
    })
    pq.write_table(table, tmp_path / "in.parquet")
    out = cli("encode", "in.parquet", "-o", "in.zarr", "--columns", "flow", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert cli("decode", "in.zarr", "-o", "out.parquet", cwd=tmp_path).returncode == 0
    back = pq.read_table(tmp_path / "out.parquet")
    assert back.column_names == table.column_names
    for name in ("when", "count", "site"):
        assert back[name].to_pylist() == table[name].to_pylist()
    flow = table["flow"].to_numpy()
    assert np.max(np.abs(back["flow"].to_numpy() - flow)) <= 0.01 * np.ptp(flow)


BAD_TABLES = [
    # (file, content, extra arguments, what the message names)
    ("t.csv", "a,b\n1,2\n3\n", [], "t.csv, row 2 (line 3), column 'b': no cell"),
    ("t.csv", "a,b\n1,2\n3,4,5\n", [], "t.csv, row 2 (line 3): 3 cells"),
    ("t.csv", "a,b\n1,2\n3,n/a\n", [], "t.csv, row 2, column 'b': not a number: 'n/a'"),
    ("t.csv", "a,b\n1,\n2,\n", [], "t.csv, column 'b': empty"),
    ("t.csv", "a,b\n1,2\n", ["--columns", "c"], "t.csv: no column named 'c'"),
    ("t.csv", "a,a\n1,2\n", [], "column 'a' appears twice"),
    ("t.csv", "a,b\n", [], "t.csv: no rows under the header"),
    ("t.csv", "x,y\nu,v\n", [], "t.csv: no column holds numbers"),
]


@pytest.mark.parametrize("name, content, extra, message", BAD_TABLES,
                         ids=[case[3] for case in BAD_TABLES])
def test_bad_tables_name_file_row_and_column_and_write_nothing(tmp_path, name, content, extra,
                                                               message):
    (tmp_path / name).write_text(content)
    out = cli("encode", name, "-o", "out.zarr", *extra, cwd=tmp_path)
    assert out.returncode == 1
    assert message in out.stderr and len(out.stderr.strip().splitlines()) == 1, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # nothing else, not even a part


def test_a_parquet_string_column_to_code_is_refused(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"v": [1.0, 2.0], "s": ["x", "y"]}), tmp_path / "t.parquet")
    out = cli("encode", "t.parquet", "-o", "out.zarr", "--columns", "v,s", cwd=tmp_path)
    assert out.returncode == 1
    assert "t.parquet, row 1, column 's': holds string ('x'), not numbers" in out.stderr
    assert not (tmp_path / "out.zarr").exists()


def test_a_2d_npy_goes_through_a_frame(tmp_path):
    grid = np.loadtxt(SENSORS / "voltage_ipd_plethysmograph.txt").reshape(64, 64).astype(np.float32)
    grid[5, 5] = np.nan
    np.save(tmp_path / "grid.npy", grid)
    out = cli("encode", "grid.npy", "-o", "grid.orb", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "shape (64, 64)" in out.stdout and "a frame" in out.stdout
    assert (tmp_path / "grid.orb").read_bytes()[:4] == b"ORBF"
    assert cli("decode", "grid.orb", "-o", "back.npy", cwd=tmp_path).returncode == 0
    back = np.load(tmp_path / "back.npy")
    assert back.shape == grid.shape and back.dtype == grid.dtype and np.isnan(back[5, 5])
    finite = np.isfinite(grid)
    assert np.max(np.abs(back[finite] - grid[finite])) <= 0.01 * np.ptp(grid[finite]) * 1.0001
    # A preset's packets hold one series: refused for a 2-D array.
    out = cli("encode", "grid.npy", "-o", "g2.orb", "--preset", "voltage", cwd=tmp_path)
    assert out.returncode == 1 and "2-D" in out.stderr


def test_a_table_encoded_as_one_series_says_how_to_keep_it(tmp_path):
    # The first column, encode's default for a series, holds the timestamps.
    (tmp_path / "t.csv").write_text("time,value\n2000-01-01,1.5\n2000-01-02,1.75\n")
    out = cli("encode", "t.csv", "-o", "t.orb", cwd=tmp_path)
    assert out.returncode == 1
    assert "not a number: '2000-01-01'; pick the column to encode with --column NAME, or keep " \
           "the whole table in a Zarr store: -o NAME.zarr" in out.stderr
    assert cli("encode", "t.csv", "-o", "t.orb", "--column", "value", cwd=tmp_path).returncode == 0
