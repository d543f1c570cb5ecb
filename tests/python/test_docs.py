"""The documentation's examples run as written.

Each page listed here has every ``python`` and ``sh`` block run in order, in
one scratch directory that holds the repository's ``data/`` (as a clone's
root does), each Python block as a program of its own (as a reader would
paste it) and each shell block under ``bash -e -o pipefail`` with this
interpreter first on the PATH.  A page's tools must be installed: missing
ones skip it, or fail it in CI.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO

# page, Python modules it imports, programs its shell blocks run
PAGES = [
    ("docs/hdf5.md", ("numpy", "h5py"), ("h5dump", "h5repack", "h5ls", "nccopy", "ncdump")),
]

BLOCK = re.compile(r"^```(python|sh)\n(.*?)^```$", re.S | re.M)


def blocks(page):
    return BLOCK.findall((REPO / page).read_text())


def missing(modules, programs):
    absent = [m for m in modules if not _importable(m)]
    absent += [p for p in programs if shutil.which(p) is None]
    return absent


def _importable(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("page, modules, programs", PAGES, ids=[p[0] for p in PAGES])
def test_the_pages_examples_run_as_written(tmp_path, page, modules, programs):
    absent = missing(modules, programs)
    if absent:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{page} needs {', '.join(absent)}; CI must have them")
        pytest.skip(f"{page} needs {', '.join(absent)}")
    (tmp_path / "data").symlink_to(REPO / "data")
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    found = blocks(page)
    assert found, f"no python or sh blocks in {page}"
    for number, (language, code) in enumerate(found, 1):
        command = [sys.executable, "-c", code] if language == "python" else \
            ["bash", "-e", "-o", "pipefail", "-c", code]
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, (
            f"{page}, block {number} ({language}) failed:\n{code}\n"
            f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}")
