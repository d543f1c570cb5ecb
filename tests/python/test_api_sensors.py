"""Error-bounded encoding of every real sensor series at 0.1 %, 1 % and 5 %
of its range: every packet decodes within the bound, and at the thorough
effort the packets take no more bytes in total than the settings search
that came before the native encoder (tests/fixtures/settings_search_sizes.json).
The fast effort's sizes are only reported against those figures."""

import json
import re
import warnings

import pytest

np = pytest.importorskip("numpy")

from conftest import REPO  # noqa: E402
from orb_iot import api  # noqa: E402

SHARES = ("0.001", "0.01", "0.05")
FIXTURE = json.loads((REPO / "tests" / "fixtures" / "settings_search_sizes.json").read_text())["sizes"]


def _series_files():
    """The repository's series, and the full set beside the clone when present
    (by file name: the repository holds a selection of the same files)."""
    found = {}
    for directory in (REPO / "data" / "sensors", REPO.parent / "shared" / "data" / "sensors"):
        for path in sorted(directory.glob("*.txt")):
            found[path.name] = path
    return [found[name] for name in sorted(found)]


SERIES = _series_files()


def load(path):
    return np.array(path.read_text().split(), dtype=np.float64)


def encode_checked(x, e, effort):
    """Total bytes of encode_series within e, or None if it refuses; checks
    the bound and the refusal's reason."""
    try:
        packets = api.encode_series(x, max_error=e, effort=effort)
    except ValueError as error:
        # The only refusal a whole series can meet: a sample where a packet
        # must start lies farther than e from its 32-bit float form.
        found = re.search(r"storing sample (\d+) .* as a 32-bit float", str(error))
        assert found, str(error)
        start = x[int(found.group(1))]
        assert abs(float(start) - float(np.float32(start))) > e
        return None
    decoded = api.decode_series(packets)
    assert decoded.shape == x.shape
    assert np.max(np.abs(decoded - x)) <= e
    return sum(len(packet) for packet in packets)


@pytest.mark.skipif(not SERIES, reason="no sensor series found")
@pytest.mark.parametrize("path", SERIES, ids=[p.stem for p in SERIES])
def test_thorough_meets_the_bound_in_no_more_bytes_than_the_search(path):
    x = load(path)
    recorded = FIXTURE.get(path.name)
    for share in SHARES:
        e = float(share) * float(np.ptp(x))
        size = encode_checked(x, e, "thorough")
        if recorded is None:
            continue
        old = recorded[share]
        if old is None:
            continue  # the search refused this bound: any outcome is progress
        assert size is not None, f"{share} of the range: refused, the search gave {old} bytes"
        assert size <= old, f"{share} of the range: {size} bytes, the search gave {old}"


@pytest.mark.skipif(not SERIES, reason="no sensor series found")
def test_fast_meets_the_bound_and_its_sizes_are_reported():
    # The bound is asserted; the sizes against the search are information
    # only, shown as one warning in the test summary.
    larger, total, old_total = [], 0, 0
    for path in SERIES:
        x = load(path)
        for share in SHARES:
            size = encode_checked(x, float(share) * float(np.ptp(x)), "fast")
            old = FIXTURE.get(path.name, {}).get(share)
            if size is None or old is None:
                continue
            total, old_total = total + size, old_total + old
            if size > old:
                larger.append(f"{path.stem}@{share}: {size} > {old}")
    if larger:
        warnings.warn(
            f"fast effort: {total} bytes against the search's {old_total}; larger in "
            f"{len(larger)} cases: {', '.join(larger[:5])}{' ...' if len(larger) > 5 else ''}",
            stacklevel=1,
        )
