#!/usr/bin/env bash
# The main job: build the library, install it into ./.local, build the C
# example against the installed copy (find_package, as a user's project
# would) and run it on the real sensor series in data/sensors/.  Then the
# Python part, when the package provides it.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh

PREFIX="$ROOT/.local"
BUILD="$ROOT/build-main"

for c in cmake make g++ gcc; do
    if ! command -v "$c" >/dev/null 2>&1; then
        ensure_packages cmake make g++ || { echo "error: cmake, make and g++ are needed" >&2; exit 1; }
        break
    fi
done

echo "== building and installing the library into $PREFIX"
cmake -S . -B "$BUILD" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DORB_IOT_BUILD_EXAMPLES=ON \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
echo "installed: $(cd "$PREFIX" && find . -type f -o -type l | sort | tr '\n' ' ')"

echo "== building the example against the installed library"
cmake -S examples -B "$BUILD/example-installed" -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$BUILD/example-installed" >/dev/null

echo
echo "== C: the sensor series in data/sensors/ (examples/sensor_roundtrip.c)"
"$BUILD/example-installed/sensor_roundtrip" "$ROOT/data/sensors"
echo
echo "== C++: a frame of a 3 x 1440 float32 array with missing readings (examples/frame_roundtrip.cpp)"
"$BUILD/example-installed/frame_roundtrip"

if [ -f scripts/main_job_python.sh ]; then
    echo
    echo "== Python"
    bash scripts/main_job_python.sh
fi
