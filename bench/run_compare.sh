#!/usr/bin/env bash
# Sets up the benchmark's own virtual environment (this package plus the peer
# codecs from PyPI) and runs the comparisons from Python:
#
#   bash bench/run_compare.sh                  all four below, in this order
#   bash bench/run_compare.sh bounded [ARGS]   error-bounded encodes at the same absolute
#                                              bound (bench/compare_bounded.py)
#   bash bench/run_compare.sh presets [ARGS]   the quantiser with each series' preset, peers
#                                              at the error it reached (bench/compare_peers.py)
#   bash bench/run_compare.sh frames [ARGS]    frames against SZ3, grid + pcodec and grid + zstd at
#                                              the same bound, lossless, chunks, speed
#                                              (bench/compare_frames.py)
#   bash bench/run_compare.sh overhead         Python against C time (bench/python_overhead.py)
#   bash bench/run_compare.sh workers [ARGS]   workers=1 against 2 threads (bench/bench_workers.py;
#                                              not part of "all")
#
# ARGS go to the script.  Results land in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
VENV=.venv-bench
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
"$VENV/bin/pip" install -q --upgrade pip
# zfpy 1.0.1.post0 has a version numcodecs (0.16.6) cannot parse, which
# stops numcodecs from importing at all: keep the release before it.
"$VENV/bin/pip" install -q numpy matplotlib "zfpy==1.0.1" pysz fpzip pcodec numcodecs zstandard lz4 blosc2
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} "$VENV/bin/pip" install -q .

run() {
  case "$1" in
    bounded) shift; "$VENV/bin/python" bench/compare_bounded.py "$@" ;;
    presets) shift; "$VENV/bin/python" bench/compare_peers.py "$@" ;;
    frames) shift; "$VENV/bin/python" bench/compare_frames.py "$@" ;;
    overhead)
      mkdir -p bench/results
      "$VENV/bin/python" bench/python_overhead.py | tee bench/results/python_overhead.txt ;;
    workers)
      shift
      mkdir -p bench/results
      "$VENV/bin/python" bench/bench_workers.py "$@" | tee bench/results/workers.txt ;;
    *) echo "usage: bash bench/run_compare.sh [bounded|presets|frames|overhead|workers] [ARGS]" >&2; exit 2 ;;
  esac
}

if [ $# -eq 0 ]; then
  run bounded
  run presets
  run frames
  run overhead
else
  run "$@"
fi
