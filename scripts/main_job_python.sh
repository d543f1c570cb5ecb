#!/usr/bin/env bash
# The Python part of the main job: install the package into ./.venv with
# pip (building the extension from source) and run the sensor demo on the
# real series in data/sensors/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Any CPython from 3.10 on: the one on PATH, else the newest under pyenv.
python=""
if command -v python3 >/dev/null 2>&1 &&
    python3 -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
    python=$(command -v python3)
else
    python=$(ls -d "${PYENV_ROOT:-/root/.pyenv}"/versions/3.1[0-9].*/bin/python3 2>/dev/null |
        sort -V | tail -n 1)
fi
if [ -z "$python" ]; then
    echo "error: CPython 3.10 or later is needed" >&2
    exit 1
fi

echo "== installing the package into .venv ($("$python" --version))"
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q .

echo "== encoding and decoding the series in data/sensors/"
.venv/bin/python examples/python/sensors_demo.py data/sensors
