"""The command line, run as `python -m orb_iot` in a subprocess on real series."""

import fcntl
import json
import os
import pty
import resource
import signal
import struct
import subprocess
import sys
import termios
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

from conftest import PRESETS, REPO, build_packet, nan_frame  # noqa: E402

SENSORS = REPO / "data" / "sensors"
TEMPERATURE = SENSORS / "temperature_g1000_oat.txt"  # 442 samples, 16.0 to 18.5
CHICAGO = SENSORS / "temperature_chicago_daily.txt"  # 5698 samples


def cli(*args, cwd, env=None, text=True, **options):
    """Runs the command line; `options` go to subprocess.run (input=, stdout=...)."""
    options.setdefault("stdout", subprocess.PIPE)
    result = subprocess.run(
        [sys.executable, "-m", "orb_iot", *map(str, args)],
        cwd=cwd, env=env, stderr=subprocess.PIPE, text=text, timeout=120, **options,
    )
    # Whatever went wrong, the user sees a message, never a traceback.
    stderr = result.stderr if text else result.stderr.decode()
    assert "Traceback" not in stderr, stderr
    return result


def load(path):
    return np.array([float(line) for line in path.read_text().split()])


def container_packets(data):
    """Parse the container independently of the code under test."""
    assert data[:4] == b"ORBS"
    (count,) = struct.unpack_from("<I", data, 4)
    packets, offset = [], 8
    for _ in range(count):
        (length,) = struct.unpack_from("<I", data, offset)
        packets.append(data[offset + 4:offset + 4 + length])
        offset += 4 + length
    assert offset == len(data)
    return packets


def test_encode_is_bounded_by_default_and_warns_when_a_preset_flattens_the_series(tmp_path):
    from orb_iot import decompress

    # Readings of the size of 1e-14 (a diode current): the generic preset's
    # steps are far coarser, so the series comes back flat.
    tiny = 1e-14 * (1.0 + np.sin(np.arange(200) / 7.0))
    np.savetxt(tmp_path / "tiny.txt", tiny)
    for asked in (["--preset", "generic"], ["--step", "0.01"]):
        out = cli("encode", "tiny.txt", "-o", "p.orb", *asked, cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        assert "largest error" in out.stdout and "% of the range" in out.stdout
        assert "warning: tiny.txt: the largest error is" in out.stderr
        assert "--max-error" in out.stderr
    out = cli("evaluate", "tiny.txt", "--presets", "generic", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "% !" in out.stdout and "more than 5% of the series' range" in out.stdout
    # Without a preset, settings or a bound, every sample is kept within 1 %
    # of the range, and nothing is said beyond the report; the same with a
    # bound given.
    for asked in ([], ["--effort", "thorough"], ["--max-error", "1e-16"]):
        out = cli("encode", "tiny.txt", "-o", "p.orb", *asked, cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        assert "largest error" in out.stdout and out.stderr == ""
        decoded = decompress((tmp_path / "p.orb").read_bytes())
        assert np.max(np.abs(decoded - tiny)) <= 0.01 * np.ptp(tiny)
    # evaluate shows that default next to the presets.
    out = cli("evaluate", "tiny.txt", "--json", cwd=tmp_path)
    assert [r["setting"] for r in json.loads(out.stdout)] == [*PRESETS, "max_error=1%"]


@pytest.mark.parametrize("form", ["txt", "csv", "npy"])
def test_round_trip_through_every_series_form(tmp_path, form):
    from orb_iot.api import decode

    samples = load(TEMPERATURE)
    source = tmp_path / f"in.{form}"
    column = []
    if form == "txt":
        source.write_text(TEMPERATURE.read_text())
    elif form == "csv":
        rows = [f"{i},{v!r}" for i, v in enumerate(samples.tolist())]
        source.write_text("time,oat\n" + "\n".join(rows) + "\n")
        column = ["--column", "oat"]
    else:
        np.save(source, samples)

    out = cli("encode", source, "-o", "p.orb", "--max-error", "0.05", *column, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "442 samples in 1 packet" in out.stdout
    packet = (tmp_path / "p.orb").read_bytes()
    assert packet[:2] in (b"RO", b"SO")  # a bare packet, not a container

    out = cli("decode", "p.orb", "-o", f"back.{form}", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    back = tmp_path / f"back.{form}"
    if form == "npy":
        decoded = np.load(back)
    elif form == "csv":
        lines = back.read_text().split()
        assert lines[0] == "value"
        decoded = np.array([float(v) for v in lines[1:]])
    else:
        decoded = load(back)
    # Exactly what the library decodes, and within the bound asked for.
    np.testing.assert_array_equal(decoded, decode(packet))
    assert np.max(np.abs(decoded - samples)) <= 0.05


def test_settings_flags_reach_the_encoder(tmp_path):
    from orb_iot.api import encode

    current = SENSORS / "current_g1000_amp1.txt"
    out = cli("encode", current, "-o", "p.orb", "--preset", "current", "--mode", "0",
              "--threshold", "0.1", "--step", "0.05", "--bands", "1,3,9", "--no-adaptive",
              "--thr-min", "0.01", "--thr-max", "0.5", "--alpha", "0.9", "--k", "0.2",
              "--preset-id", "12", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    expected = encode(load(current), "current", mode=0, threshold=0.1, step=0.05,
                      bands=(1, 3, 9), adaptive=False, thr_min=0.01, thr_max=0.5,
                      alpha=0.9, k=0.2, preset_id=12)
    assert (tmp_path / "p.orb").read_bytes() == expected


def test_long_series_becomes_a_container(tmp_path):
    long = np.tile(load(CHICAGO), 12)  # 68376 samples: more than one packet holds
    np.save(tmp_path / "long.npy", long)
    out = cli("encode", "long.npy", "-o", "long.orb", "--preset", "temperature", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    data = (tmp_path / "long.orb").read_bytes()
    packets = container_packets(data)
    assert len(packets) >= 2
    assert sum(struct.unpack_from("<H", p, 4)[0] for p in packets) == long.size

    out = cli("inspect", "long.orb", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == len(packets)
    assert lines[0].startswith("long.orb#1: ") and "checksum ok" in lines[0]

    out = cli("decode", "long.orb", "-o", "back.npy", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert f"{long.size} samples from {len(packets)} packets" in out.stdout
    assert np.load(tmp_path / "back.npy").shape == long.shape


def test_long_series_with_a_relative_bound_becomes_a_frame(tmp_path):
    from orb_iot import decompress

    long = np.tile(load(CHICAGO), 12)  # 68376 samples: more than one packet holds
    np.save(tmp_path / "long.npy", long)
    out = cli("encode", "long.npy", "-o", "long.orb", "--max-error", "1%", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert f"{long.size} samples in a frame" in out.stdout
    data = (tmp_path / "long.orb").read_bytes()
    assert data[:4] == b"ORBF"
    bound = 0.01 * np.ptp(long)

    out = cli("decode", "long.orb", "-o", "back.txt", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    back = load(tmp_path / "back.txt")
    np.testing.assert_array_equal(back, decompress(data))
    assert np.max(np.abs(back - long)) <= bound

    out = cli("inspect", "long.orb", "--json", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    [record] = json.loads(out.stdout)
    assert record["dtype"] == "float64" and record["shape"] == [long.size]
    assert 0.99 * bound <= record["max_error"] <= bound
    assert record["segments"]["lattice"]["elements"] == long.size
    out = cli("inspect", "long.orb", cwd=tmp_path)
    assert out.stdout.startswith("long.orb: frame, ") and "float64, shape (68376,)" in out.stdout


def test_decode_writes_a_frame_of_any_dtype_and_shape(tmp_path):
    from orb_iot import compress

    array = np.arange(24, dtype=np.int16).reshape(4, 6)
    (tmp_path / "a.orb").write_bytes(compress(array, max_error=0))
    out = cli("decode", "a.orb", "-o", "a.npy", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    back = np.load(tmp_path / "a.npy")
    assert back.dtype == np.int16 and np.array_equal(back, array)
    out = cli("decode", "a.orb", "-o", "a.txt", cwd=tmp_path)
    assert out.returncode == 1 and "a.txt: an array of shape (4, 6)" in out.stderr
    assert not (tmp_path / "a.txt").exists()


def test_inspect_reports_header_fields_and_checksum(tmp_path):
    good = build_packet(bytes([0x00]), flags=0x40 | 0x0C | 0x02 | 0x01, sample_count=2,
                        first=2.5, step_units=125)
    bad = bytearray(good)
    bad[-1] ^= 0xFF
    (tmp_path / "good.orb").write_bytes(good)
    (tmp_path / "bad.orb").write_bytes(bytes(bad))

    out = cli("inspect", "good.orb", "bad.orb", cwd=tmp_path)
    assert out.returncode == 1  # one checksum is wrong
    good_line, bad_line = out.stdout.splitlines()
    assert good_line == (
        "good.orb: 15 bytes, 2 samples, layout bit_plain, mode 1, preset pressure (3), "
        "adaptive yes, first 2.5, step 0.0125 (125 units), checksum ok"
    )
    assert bad_line.startswith("bad.orb: 15 bytes") and bad_line.endswith("checksum BAD")

    out = cli("inspect", "--json", "good.orb", cwd=tmp_path)
    assert out.returncode == 0
    (record,) = json.loads(out.stdout)
    assert record["preset"] == "pressure" and record["step_units"] == 125
    assert record["checksum"] == "ok" and record["samples"] == 2


USER_ERRORS = [
    # (files to create, arguments, part of the message on stderr, exit status)
    ({}, ["encode", "missing.txt", "-o", "out.orb"], "missing.txt: no such file", 1),
    ({"in.txt": "1.0\n2.5\nabc\n"}, ["encode", "in.txt", "-o", "out.orb"],
     "in.txt:3: not a number: 'abc'", 1),
    ({"in.txt": "1.0\nnan\n"}, ["encode", "in.txt", "-o", "out.orb"],
     "in.txt:2: sample is 'nan'", 1),
    ({"in.csv": "a,b\n1,2\n3,-inf\n"}, ["encode", "in.csv", "--column", "b", "-o", "out.orb"],
     "in.csv:3: sample is '-inf'", 1),
    ({"in.csv": "a,b\n1,2\n3,\n"}, ["encode", "in.csv", "--column", "b", "-o", "out.orb"],
     "in.csv:3: empty cell", 1),
    ({"in.csv": "a,b\n1,2\n"}, ["encode", "in.csv", "--column", "c", "-o", "out.orb"],
     "no column named 'c'", 1),
    ({"in.txt": "\n"}, ["encode", "in.txt", "-o", "out.orb"], "in.txt: no samples", 1),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--mode", "300"],
     "mode must be between 0 and 255", 1),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "-1"],
     "must be 0 or a positive finite number", 2),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "x%"],
     "not a number or a percentage such as 1%", 2),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--preset", "x"],
     "invalid choice", 2),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "1", "--effort",
                         "slow"], "invalid choice", 2),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--step", "1", "--effort",
                         "thorough"], "--effort applies only with --max-error", 1),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "1", "--step", "2"],
     "--step cannot be combined with --max-error", 1),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "1", "--mode", "3"],
     "mode must be 0", 1),
    # Packet settings keep the series in packets, whose first sample is a
    # binary32 (without them, a frame takes the series).
    ({"in.txt": "0.1\n"}, ["encode", "in.txt", "-o", "out.orb", "--max-error", "1e-12",
                           "--preset-id", "3"], "storing sample 0 (0.1) as a 32-bit float", 1),
    ({"in.txt": "1\n"}, ["evaluate", "in.txt", "--presets", "generic", "--effort", "thorough"],
     "--effort applies only with --max-error", 1),
    ({"p.orb": b"not a packet at all"}, ["decode", "p.orb", "-o", "out.txt"],
     "p.orb: bad magic", 1),
    ({"p.orb": build_packet(b"\x01\x02")[:-1] + b"\x00"}, ["decode", "p.orb", "-o", "out.txt"],
     "p.orb: checksum mismatch", 1),
    ({"p.orb": b"RO\x01"}, ["decode", "p.orb", "-o", "out.txt"], "p.orb: packet too short", 1),
    # A payload that does not code the samples its header announces.
    ({"p.orb": build_packet(b"", flags=0x41, sample_count=5)}, ["decode", "p.orb", "-o", "out.txt"],
     "p.orb: malformed packet", 1),
    ({"f.orb": b"ORBF\x01\x01\x00\x01"}, ["decode", "f.orb", "-o", "out.txt"],
     "f.orb: frame truncated", 1),
    ({"f.orb": b"ORBF\x07\x01\x00\x01"}, ["inspect", "f.orb"],
     "f.orb: frame version 7", 1),
    ({"c.orb": b"ORBS" + struct.pack("<II", 2, 14) + build_packet()},
     ["decode", "c.orb", "-o", "out.txt"], "c.orb: container truncated: packet 2 of 2", 1),
    ({"c.orb": b"ORBS" + struct.pack("<II", 1, 14) + build_packet() + b"x"},
     ["decode", "c.orb", "-o", "out.txt"], "1 stray bytes", 1),
    ({"c.orb": b"ORBS" + struct.pack("<II", 2, 14) + build_packet()
               + struct.pack("<I", 3) + b"RO\x01"},
     ["decode", "c.orb", "-o", "out.txt"], "c.orb: packet 2 of 2: packet too short", 1),
    ({}, ["inspect", "nothing.orb"], "nothing.orb: no such file", 1),
    ({"in.txt": "1\nnan\n"}, ["evaluate", "in.txt"], "in.txt:2: sample is 'nan'", 1),
    ({"in.txt": "1\n"}, ["evaluate", "in.txt", "--presets", "warm"], "unknown preset 'warm'", 1),
    ({}, [], "required: COMMAND", 2),
    # Runs that cover 1 sample after the first where the header says 100.
    ({"p.orb": bytes.fromhex("524f010064000000803f640021b135")}, ["decode", "p.orb", "-o", "out.txt"],
     "p.orb: malformed packet: the header says 100 samples, but the runs of its byte payload "
     "sum to 1, not 99", 1),
    ({"p.orb": build_packet()}, ["decode", "p.orb", "-o", "out.npz"], "not .npz; to write one", 1),
    # A few dozen bytes may declare any number of values: refused before
    # anything is allocated, by default beyond half the machine's memory.
    ({"f.orb": nan_frame(2**50)}, ["decode", "f.orb", "-o", "out.npy"],
     "f.orb: the frame declares 1125899906842624 float64 values (9007199254740992 bytes), "
     "more than the", 1),
    ({"f.orb": nan_frame(2**20)}, ["decode", "f.orb", "-o", "out.npy", "--max-decoded-bytes",
                                   "1M"], "(8388608 bytes), more than the 1048576 bytes allowed", 1),
    ({"p.orb": build_packet(b"", flags=0x41, sample_count=5)},
     ["decode", "p.orb", "-o", "out.txt", "--max-decoded-bytes", "39"],
     "p.orb: the packets declare 5 samples (40 bytes), more than the 39 bytes allowed", 1),
    ({"p.orb": build_packet()}, ["decode", "p.orb", "-o", "out.txt", "--max-decoded-bytes", "1T"],
     "not a size: '1T'", 2),
    ({"in.txt": "1\n"}, ["encode", "in.txt", "-o", "in.csv"], "name of a series file (.csv)", 1),
]


@pytest.mark.parametrize("files, args, message, status", USER_ERRORS,
                         ids=[case[2] for case in USER_ERRORS])
def test_user_errors_give_a_message_and_an_exit_code(tmp_path, files, args, message, status):
    for name, content in files.items():
        path = tmp_path / name
        path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content)
    out = cli(*args, cwd=tmp_path)
    assert out.returncode == status
    assert message in out.stderr
    assert not (tmp_path / "out.orb").exists() and not (tmp_path / "out.txt").exists()


def test_evaluate_table_and_json(tmp_path):
    inputs = [TEMPERATURE, SENSORS / "current_g1000_amp1.txt"]
    out = cli("evaluate", *inputs, "--presets", "temperature", "current", "--max-error", "0.1",
              cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["input", "setting", "samples", "bytes", "bits/sample", "ratio",
                                "max", "|error|", "RMSE", "error/range"]
    assert len(lines) == 1 + 2 * 3
    # Aligned: every row is as long as the header.
    assert {len(line) for line in lines} == {len(lines[0])}

    out = cli("evaluate", *inputs, "--presets", "temperature", "--max-error", "0.1", "--json",
              cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    records = json.loads(out.stdout)
    assert [(r["input"].rsplit("/", 1)[-1], r["setting"]) for r in records] == [
        ("temperature_g1000_oat.txt", "temperature"),
        ("temperature_g1000_oat.txt", "max_error=0.1"),
        ("current_g1000_amp1.txt", "temperature"),
        ("current_g1000_amp1.txt", "max_error=0.1"),
    ]
    for record in records:
        samples = load(Path(record["input"]))
        assert record["samples"] == samples.size
        assert record["ratio"] == pytest.approx(8 * samples.size / record["bytes"])
        assert record["bits_per_sample"] == pytest.approx(8 * record["bytes"] / samples.size)
        assert 0 < record["rmse"] <= record["max_abs_error"]
        span = samples.max() - samples.min()
        assert record["error_of_range"] == pytest.approx(record["max_abs_error"] / span)
    assert all(r["max_abs_error"] <= 0.1 for r in records if r["setting"] == "max_error=0.1")

    # Encoding the same way by hand gives the sizes reported.
    cli("encode", TEMPERATURE, "-o", "t.orb", "--preset", "temperature", cwd=tmp_path)
    assert records[0]["bytes"] == (tmp_path / "t.orb").stat().st_size


@pytest.mark.parametrize("mode", [None, "0", "2"])
def test_bounded_encoding_with_effort_and_mode(tmp_path, mode):
    from orb_iot.api import decode_series, inspect

    samples = np.tile(load(CHICAGO), 12)  # 68376 samples: more than one packet
    np.save(tmp_path / "long.npy", samples)
    sizes = {}
    for effort in ("fast", "thorough"):
        args = ["--effort", effort] + (["--mode", mode] if mode else [])
        out = cli("encode", "long.npy", "-o", f"{effort}.orb", "--max-error", "0.5", "--preset-id",
                  "3", *args, cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        data = (tmp_path / f"{effort}.orb").read_bytes()
        packets = container_packets(data)
        assert np.max(np.abs(decode_series(packets) - samples)) <= 0.5
        for packet in packets:
            info = inspect(packet)
            assert info.preset_id == 3 and (mode is None or info.mode == int(mode))
        sizes[effort] = len(data)
    out = cli("evaluate", "long.npy", "--max-error", "0.5", "--effort", "thorough", "--json",
              "--preset-id", "3", *(["--mode", mode] if mode else []), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    (record,) = json.loads(out.stdout)
    assert record["setting"] == "max_error=0.5,thorough"
    # What encode writes, container and all.
    assert record["bytes"] == sizes["thorough"]
    assert record["packets"] == len(container_packets((tmp_path / "thorough.orb").read_bytes()))


def test_evaluate_reports_a_bound_it_cannot_meet(tmp_path):
    # 0.1 is not a 32-bit float: no packet can store it within 1e-12 (a
    # frame can, but --preset-id keeps the series in packets, as in encode).
    (tmp_path / "in.txt").write_text("0.1\n0.2\n")
    out = cli("evaluate", "in.txt", "--max-error", "1e-12", "--preset-id", "3", cwd=tmp_path)
    assert out.returncode == 1
    assert "failed:" in out.stdout and "32-bit float" in out.stdout


def on_a_terminal(*args, cwd):
    """Runs the command line with stderr on a terminal of 100 columns; returns
    the exit status, the bytes of stdout and what the terminal received."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    with subprocess.Popen([sys.executable, "-m", "orb_iot", *map(str, args)], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=terminal) as process:
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the command has ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        stdout = process.stdout.read()
    os.close(controller)
    return process.returncode, stdout, shown.decode()


def test_progress_bar_on_a_terminal_only(tmp_path):
    from orb_iot.api import encode_series

    long = np.tile(load(CHICAGO), 100)  # 569800 samples: packets under the bar in two windows
    np.save(tmp_path / "long.npy", long)
    # The packets are the ones a single call gives, and the bar counts the
    # samples with their rate and the time left.
    for flags, settings in ((["--preset", "temperature"], ("temperature",)),
                            (["--max-error", "1", "--preset-id", "3"], ())):
        status, _, shown = on_a_terminal("encode", "long.npy", "-o", "p.orb", *flags, cwd=tmp_path)
        assert status == 0, shown
        assert "/570k [" in shown and " samples/s]" in shown and "<" in shown
        kwargs = {} if settings else {"max_error": 1.0, "preset_id": 3}
        expected = encode_series(long, *settings, **kwargs)
        assert container_packets((tmp_path / "p.orb").read_bytes()) == expected
    # The default, a frame: the bar follows its blocks as they are coded.
    status, _, shown = on_a_terminal("encode", "long.npy", "-o", "f.orbf", cwd=tmp_path)
    assert status == 0, shown
    assert "/570k [" in shown and " samples/s]" in shown
    from orb_iot import compress
    assert (tmp_path / "f.orbf").read_bytes() == compress(long, max_error_rel=0.01)
    status, stdout, shown = on_a_terminal("evaluate", TEMPERATURE, CHICAGO, cwd=tmp_path)
    assert status == 0 and b"max_error=1%" in stdout
    assert "/20 [" in shown and " encodings/s]" in shown
    # Nothing on a pipe.
    for args in (["encode", "long.npy", "-o", "p.orb", "--preset", "temperature"],
                 ["evaluate", TEMPERATURE, CHICAGO]):
        out = cli(*args, cwd=tmp_path)
        assert out.returncode == 0 and out.stderr == ""


def test_plot_writes_one_image_per_input(tmp_path):
    pytest.importorskip("matplotlib")
    current = SENSORS / "current_g1000_amp1.txt"
    out = cli("evaluate", TEMPERATURE, current, "--presets", "temperature", "--max-error", "0.05",
              "--plot", "plot.png", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    names = ["plot-temperature_g1000_oat.png", "plot-current_g1000_amp1.png"]
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(names)
    for name in names:
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"plot written to {name}" in out.stdout
    # One input: the file named.
    out = cli("evaluate", TEMPERATURE, "--presets", "temperature", "--plot", "one.svg",
              cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "one.svg").read_text().lstrip().startswith("<?xml")
    for args, message in ((["--plot", "-"], "several inputs make one image each"),
                          (["--plot", "p.xyz"], "p.xyz: matplotlib does not write .xyz images")):
        out = cli("evaluate", TEMPERATURE, current, *args, cwd=tmp_path)
        assert out.returncode == 1 and message in out.stderr and out.stdout == ""


def test_plot_figure_draws_the_bound_the_largest_error_and_envelopes():
    pytest.importorskip("matplotlib")
    from orb_iot.api import decode, encode
    from orb_iot.plotting import Decoding, figure

    samples = load(TEMPERATURE)  # 16.0 to 18.5
    preset = decode(encode(samples, "temperature"))
    bounded = decode(encode(samples, max_error=0.05))
    decodings = [Decoding("temperature", preset, 294), Decoding("gps_track", preset, 294),
                 Decoding("max_error=0.05", bounded, 51, bound=0.05)]
    top, first, second = figure("oat.txt", samples, decodings, unit="degC").axes
    # Alike decodings share one panel; each title gives the largest error.
    largest = np.max(np.abs(preset - samples))
    assert first.get_title("left").startswith("temperature, gps_track: 294 bytes, ratio 12.0")
    assert f"largest error {largest:.4g} degC ({100 * largest / 2.5:.4g} % of the range)" in \
        first.get_title("left")
    assert "bound ±0.05 degC" in second.get_title("left")
    # The bound's band, with its edges drawn over the errors.
    assert sorted(line.get_ydata()[0] for line in second.get_lines()
                  if line.get_linestyle() == "--") == [-0.05, 0.05]
    assert not [line for line in first.get_lines() if line.get_linestyle() == "--"]
    assert (top.get_ylabel(), first.get_ylabel()) == ("value (degC)", "error (degC)")
    # The legend sits above the data, outside the panel.
    assert top.get_legend().get_window_extent().y0 >= top.get_window_extent().y1

    # A long series: envelopes of a few points per pixel column, not every sample.
    long = np.tile(samples, 50)
    top, panel = figure("long.txt", long, [Decoding("x", long + 0.01, 100)]).axes
    assert not top.get_lines() and len(top.collections) == 2
    assert all(len(c.get_paths()[0].vertices) < 4000 for c in top.collections + panel.collections)


def test_plot_without_matplotlib_says_how_to_install(tmp_path):
    # A package of the same name first on the path hides the real one.
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "blocker"))
    out = cli("evaluate", TEMPERATURE, "--plot", "plot.png", cwd=tmp_path, env=env)
    assert out.returncode == 1
    assert "pip install matplotlib" in out.stderr
    assert not (tmp_path / "plot.png").exists()


def test_huge_steps_and_bounds(tmp_path):
    (tmp_path / "in.txt").write_text("".join(f"{i}\n" for i in range(10)))
    for flags in (["--step", "1e305"], ["--max-error", "1e305"], ["--threshold", "1e308"]):
        out = cli("encode", "in.txt", "-o", "p.orb", *flags, cwd=tmp_path)
        assert out.returncode == 0, out.stderr
    out = cli("encode", "in.txt", "-o", "p.orb", "--thr-min", "1e305", cwd=tmp_path)
    assert out.returncode == 1 and "thr_min <= thr_max" in out.stderr


@pytest.mark.parametrize("args", [
    ["encode", "t.txt", "-o", "t.txt"],
    ["decode", "p.orb", "-o", "p.orb", "--format", "text"],
    ["encode", "t.txt", "-o", "hard.orb"],   # a hard link to t.txt
    ["decode", "p.orb", "-o", "link.txt"],   # a symbolic link to p.orb
    ["decode", "p.orb", "-o", "./sub/../p.orb", "--format", "npy"],
])
def test_an_output_that_is_an_input_is_refused(tmp_path, args):
    (tmp_path / "sub").mkdir()
    (tmp_path / "t.txt").write_text("1.5\n2.5\n3.5\n")
    (tmp_path / "p.orb").write_bytes(build_packet(b"\x01", sample_count=2))
    os.link(tmp_path / "t.txt", tmp_path / "hard.orb")
    os.symlink("p.orb", tmp_path / "link.txt")
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    out = cli(*args, cwd=tmp_path)
    assert out.returncode == 1
    assert "the output is the input file" in out.stderr
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before


def test_a_write_that_fails_partway_leaves_the_old_file(tmp_path):
    packet = cli("encode", TEMPERATURE, "-o", "-", cwd=tmp_path, text=False).stdout
    (tmp_path / "p.orb").write_bytes(packet)
    (tmp_path / "out.txt").write_text("the old contents\n")
    os.chmod(tmp_path / "out.txt", 0o640)
    # Room for 1000 bytes of the 442 samples' text: the write stops partway.
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))  # noqa: E731
    out = cli("decode", "p.orb", "-o", "out.txt", cwd=tmp_path, preexec_fn=limit)
    assert out.returncode == 1
    assert "out.txt: cannot write: File too large" in out.stderr
    assert (tmp_path / "out.txt").read_text() == "the old contents\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.txt", "p.orb"]
    # Without the limit the file is replaced whole, its permissions kept.
    out = cli("decode", "p.orb", "-o", "out.txt", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert len((tmp_path / "out.txt").read_text().split()) == 442
    assert (tmp_path / "out.txt").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_termination_signal_during_a_write_leaves_no_temporary_file(tmp_path, monkeypatch,
                                                                       signum):
    from orb_iot import cli as command_line

    (tmp_path / "out.orb").write_bytes(b"the old contents")
    real_fsync = os.fsync

    def fsync_then_signal(descriptor):
        real_fsync(descriptor)
        os.kill(os.getpid(), signum)  # the handler runs before fsync returns to the writer

    monkeypatch.setattr(os, "fsync", fsync_then_signal)
    before = signal.getsignal(signum)
    status = command_line.main(["encode", str(TEMPERATURE), "-o", str(tmp_path / "out.orb"),
                                "--no-progress"])
    assert status == 128 + signum
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.orb"]
    assert (tmp_path / "out.orb").read_bytes() == b"the old contents"
    assert signal.getsignal(signum) is before


def test_standard_streams_devices_and_output_forms(tmp_path):
    from orb_iot.api import decode

    text = TEMPERATURE.read_bytes()
    packet = cli("encode", "-", "-o", "-", cwd=tmp_path, input=text, text=False).stdout
    assert decode(packet).size == 442
    out = cli("decode", "-", "-o", "-", cwd=tmp_path, input=packet, text=False)
    np.testing.assert_array_equal(np.array(out.stdout.split(), dtype=float), decode(packet))
    assert b"<stdout>: 442 samples from 1 packet" in out.stderr
    out = cli("inspect", "-", cwd=tmp_path, input=packet, text=False)
    assert out.stdout.startswith(b"<stdin>: %d bytes, 442 samples" % len(packet))
    out = cli("evaluate", "-", "--presets", "generic", cwd=tmp_path, input=text, text=False)
    assert out.returncode == 0 and b"<stdin>" in out.stdout

    # Devices are written in place: /dev/null stays a device.
    (tmp_path / "p.orb").write_bytes(packet)
    out = cli("decode", "p.orb", "-o", os.devnull, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert not Path(os.devnull).is_file()

    # A name that promises another form takes it only with --format.
    out = cli("decode", "p.orb", "-o", "out.npz", "--format", "npy", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npz"), decode(packet))

    # No binary output to a terminal.
    controller, terminal = pty.openpty()
    try:
        for args in (["encode", "p.orb", "-o", "-"], ["decode", "p.orb", "-o", "-", "--format", "npy"]):
            if args[0] == "encode":
                args[1] = str(TEMPERATURE)
            out = cli(*args, cwd=tmp_path, stdout=terminal)
            assert out.returncode == 1
            assert "standard output is a terminal" in out.stderr
    finally:
        os.close(controller)
        os.close(terminal)
