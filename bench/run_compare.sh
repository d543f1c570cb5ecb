#!/usr/bin/env bash
# Sets up the benchmark's own virtual environment (this package plus the peer
# codecs from PyPI) and runs the comparison.  Extra arguments go to the script.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
VENV=.venv-bench
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
"$VENV/bin/pip" install -q --upgrade pip
"$VENV/bin/pip" install -q numpy matplotlib zfpy pysz fpzip pcodec zstandard lz4 blosc2
"$VENV/bin/pip" install -q .
"$VENV/bin/python" bench/compare_peers.py "$@"
