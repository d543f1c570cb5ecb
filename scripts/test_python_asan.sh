#!/usr/bin/env bash
# The Python test suite against extension modules built with AddressSanitizer
# and UndefinedBehaviorSanitizer (GCC), so that a stray read or write in the
# binding layer fails the run, as it does for the C++ suite.
#
# The interpreter itself is not instrumented: the sanitizer runtimes are
# preloaded, Python's own small-object allocator is switched off so that
# its objects get the runtime's guard zones too, and leak checks are off
# (an interpreter keeps much of what it allocates until exit by design).
# The test that watches the resident size over many calls is left out: the
# runtime holds freed memory in quarantine, so the size grows by design.
#
# Usage: bash scripts/test_python_asan.sh [PYTEST ARGS...]
# The environment is .venv-test-asan/; the wheel goes to build-check/asan-wheel/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export PIP_DISABLE_PIP_VERSION_CHECK=1

PYENV_VERSIONS=${PYENV_ROOT:-/root/.pyenv}/versions
python=$(ls -d "$PYENV_VERSIONS"/3.13.[0-9]*/bin/python3 2>/dev/null | sort -V | tail -n 1)
[ -n "$python" ] || { echo "error: CPython 3.13 not found under $PYENV_VERSIONS" >&2; exit 1; }

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
[ -f "$asan" ] && [ -f "$ubsan" ] || { echo "error: GCC's sanitizer runtimes are missing" >&2; exit 1; }

venv="$ROOT/.venv-test-asan"
out="$ROOT/build-check/asan-wheel"
rm -rf "$venv" "$out"
"$python" -m venv "$venv"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
echo "== building the extension modules with $san"
"$venv/bin/python" -m pip wheel . -w "$out" --no-deps -q \
    -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_C_FLAGS=$san" -C "cmake.define.CMAKE_CXX_FLAGS=$san" \
    -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
    -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
    -C build-dir="$ROOT/build-check/asan-wheel-build"
"$venv/bin/python" -m pip install -q "$out"/orb_iot-*.whl "numpy>=2,<3" pytest hypothesis numcodecs zarr h5py tqdm

# The modules must really carry the instrumentation, or the run proves nothing.
# (Found by name: importing them needs the runtime preloaded.)
for module in _orb_iot_native _orb_iot_fit; do
    so=$(ls "$venv"/lib/python3.*/site-packages/orb_iot/"$module".*so)
    nm -D "$so" | grep "__asan_init" >/dev/null || { echo "error: $so is not instrumented" >&2; exit 1; }
done

echo "== tests/python under the sanitizers"
# pytest captures the tests' standard error, and an abort ends the process
# before it can show it: the runtimes write their reports to files instead,
# shown here when the run fails.
reports="$ROOT/build-check/pyasan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd /tmp && LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:log_path="$reports/asan" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path="$reports/ubsan" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q "$ROOT/tests/python" \
        -k "not test_no_growth_over_many_calls" "$@") || status=$?
if [ "$status" -ne 0 ]; then
    for report in "$reports"/*; do
        [ -f "$report" ] && { echo "== $report"; head -n 60 "$report"; }
    done
fi
exit "$status"
