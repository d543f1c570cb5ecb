"""The documentation's examples run as written.

Each page listed here has every ``python``, ``sh`` and ``console`` block run
in order, in one scratch directory that holds the repository's ``data/`` and
``examples/`` (as a clone's root does): each Python block as a program of its
own (as a reader would paste it), each shell block under ``bash -e -o
pipefail``, and each ``$ `` line of a console block as a command, with this
interpreter's environment (``python``, ``orb-iot``) first on the PATH.  A
page's Python packages must be installed, else it is skipped; its programs
too, else it is skipped, or fails in CI.
Blocks that show output are ``text``; the C blocks are built by the install
test (tests/check_install.cmake); ``pip install`` lines are left out, since
the environment already holds what they install (the main job and the test
step install the package as they say).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO

# page, Python modules it imports, programs its shell blocks run
PAGES = [
    ("README.md", ("numpy", "zarr>=3"), ()),
    ("docs/python.md", ("numpy",), ()),
    ("docs/command-line.md", ("numpy", "matplotlib", "zarr>=3", "xarray"), ()),
    ("docs/zarr.md", ("numpy", "zarr>=3"), ()),
    ("docs/hdf5.md", ("numpy", "h5py"), ("h5dump", "h5repack", "h5ls", "nccopy", "ncdump")),
]

# Blocks run by another test, by a text they hold: they are not run twice.
RUN_ELSEWHERE = {
    "bash scripts/main_job.sh": "the two commands that CI and a newcomer run",
    "examples/python/dask_xarray.py": "test_dask.py runs the example on a cluster",
    "ds.to_zarr(": "an excerpt of examples/python/dask_xarray.py, which test_dask.py runs",
}
INSTALL = re.compile(r"^\s*(python3? -m )?pip install ")
BLOCK = re.compile(r"^```(python|sh|console)\n(.*?)^```$", re.S | re.M)


def console_script(code):
    """A console block as a script: each ``$ `` line a command; one whose
    shown output starts with ``error:`` must fail with that message (up to
    the message's second colon: the file and what is wrong)."""
    lines = code.splitlines()
    script = []
    for index, line in enumerate(lines):
        if not line.startswith("$ "):
            continue
        command = line[2:]
        shown = lines[index + 1] if index + 1 < len(lines) else ""
        if not shown.startswith("error:"):
            script.append(command)
            continue
        expected = ":".join(shown.split(":")[:3])
        script.append(
            f"if out=$({command} 2>&1); then echo {shlex.quote('expected a failure: ' + command)} "
            f">&2; exit 1; fi\n"
            f"case \"$out\" in *{shlex.quote(expected)}*) ;; *) echo \"$out\" >&2; "
            f"echo {shlex.quote('expected: ' + expected)} >&2; exit 1 ;; esac")
    return "\n".join(script)


def blocks(page):
    """(language, code) of each block to run; a console block's commands as
    one shell script."""
    found = []
    for language, code in BLOCK.findall((REPO / page).read_text()):
        if language == "console":
            language, code = "sh", console_script(code)
        if language == "sh":
            code = "\n".join(line for line in code.splitlines() if not INSTALL.match(line))
        if code.strip() and not any(text in code for text in RUN_ELSEWHERE):
            found.append((language, code))
    return found


def _importable(module):
    """Whether the module imports; "zarr>=3" asks for Zarr 3 (format 3
    stores; Python 3.11 or later)."""
    name = module.split(">=")[0]
    try:
        imported = __import__(name)
    except ImportError:
        return False
    return not module.endswith(">=3") or hasattr(imported, "create_array")


@pytest.mark.parametrize("page, modules, programs", PAGES, ids=[p[0] for p in PAGES])
def test_the_pages_examples_run_as_written(tmp_path, page, modules, programs):
    # The test environments differ in their Python packages by design: a
    # page whose packages are not all there is skipped.  Its programs are
    # Debian packages that CI installs.
    absent = [m for m in modules if not _importable(m)]
    if absent:
        pytest.skip(f"{page} needs {', '.join(absent)}")
    if programs and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Under scripts/test_python_asan.sh the sanitizer runtime is
        # preloaded into every program, the system's HDF5 tools too, where
        # h5repack does not finish; the plain runs cover the page.
        pytest.skip(f"{page}: its programs are not run under the preloaded sanitizer runtime")
    absent = [p for p in programs if shutil.which(p) is None]
    if absent:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{page} needs {', '.join(absent)}; CI must have them")
        pytest.skip(f"{page} needs {', '.join(absent)}")
    for folder in ("data", "examples"):
        (tmp_path / folder).symlink_to(REPO / folder)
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
