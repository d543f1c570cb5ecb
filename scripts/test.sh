#!/usr/bin/env bash
# Every check of the project, in one command:
#
#   release      the C++ test suite, optimised build, under ctest
#   asan         the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan         the same suite under ThreadSanitizer
#   fuzz         the libFuzzer targets, a fixed time budget each
#   determinism  one program built by four compilers/targets, and once with
#                the integer paths of software-double targets on the host,
#                must print the recorded tools/determinism/expected.txt, and
#                so the same packets and decoded bits
#   python       the Python package's tests and its type check (scripts/test_python.sh)
#   pyasan       the Python tests against extension modules built with
#                AddressSanitizer + UndefinedBehaviorSanitizer (scripts/test_python_asan.sh)
#   mcu          the codec built for a Cortex-M4F and for a Cortex-M0+
#                microcontroller runs its check image under QEMU (mps2-an386);
#                its output must equal the same program's on the host, byte
#                for byte, and its flash, stack and instructions are measured;
#                the installed M4F library builds the example firmware
#                (examples/firmware_stream), which runs too
#   js           the JavaScript packet decoder (js/) under Node's test runner,
#                then in Node, QuickJS and Duktape against the C decoder on
#                every fixture and on generated packets (fuzz/js_differential.py)
#
# Usage: bash scripts/test.sh [STEP...]      (default: all steps, in this order)
#
# Missing Debian packages are installed when running as root.  Where that is
# not possible a step whose tools are missing is skipped with a message; with
# CI=true a missing tool fails the step instead.  Builds go to build-check/.
# ORB_IOT_FUZZ_SECONDS sets the fuzz budget per target (default 60).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh

JOBS=2
OUT="$ROOT/build-check"
FUZZ_SECONDS=${ORB_IOT_FUZZ_SECONDS:-60}
IN_CI=0
[ "${CI:-}" = "true" ] && IN_CI=1
ALL_STEPS=(release asan tsan fuzz determinism python pyasan mcu js)

banner() {
    printf '\n==================================================================\n'
    printf '== %s\n' "$*"
    printf '==================================================================\n'
}

# Ends the current step as skipped.  The mark is a file rather than an exit
# code, since the tools a step runs may use any exit code for their failures.
skip_step() {
    echo "SKIP: $*"
    touch "$SKIP_MARK"
    exit 1
}

# A step that lacks a tool: skipped on a developer machine, failed in CI,
# where the scripts must have installed everything.
unavailable() {
    if [ "$IN_CI" -eq 1 ]; then
        echo "ERROR: $* is not available (CI must have every tool)" >&2
        exit 1
    fi
    skip_step "$* is not available"
}

need_cmd() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || unavailable "command '$c'"
    done
}

# Compiles (and links, when asked) a small probe program, to find out whether
# a compiler has a library or a sanitizer runtime before a long build needs it.
probe_compile() {  # compiler, source text, extra flags...
    local cxx=$1 src=$2 dir
    shift 2
    dir=$(mktemp -d)
    printf '%s\n' "$src" >"$dir/probe.cpp"
    if "$cxx" -std=c++20 "$dir/probe.cpp" -o "$dir/probe" "$@" >/dev/null 2>&1; then
        rm -rf "$dir"
        return 0
    fi
    rm -rf "$dir"
    return 1
}

need_gtest() {
    probe_compile g++ '#include <gtest/gtest.h>
int main() { return 0; }' -c || unavailable "GoogleTest (libgtest-dev)"
}

# Configures and builds the test suite with GCC and the given flags.
build_suite() {  # build dir, build type, extra C/C++ flags, linker flags
    local dir=$1 type=$2 flags=$3 ldflags=$4
    cmake -S "$ROOT" -B "$dir" -Wno-dev \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
        -DORB_IOT_BUILD_TESTS=ON >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j"$JOBS" >"$dir.build.log" 2>&1 \
        || { tail -n 60 "$dir.build.log"; return 1; }
    echo "built $dir ($type${flags:+, $flags})"
}

run_ctest() {  # build dir
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j"$JOBS"
}

# ------------------------------------------------------------------ steps

step_release() {
    need_cmd cmake g++
    need_gtest
    build_suite "$OUT/release" Release "" ""
    run_ctest "$OUT/release"
}

step_asan() {
    need_cmd cmake g++
    need_gtest
    local san="-fsanitize=address,undefined -fno-sanitize-recover=all"
    probe_compile g++ 'int main() { return 0; }' $san || unavailable "GCC's ASan/UBSan runtime"
    build_suite "$OUT/asan" RelWithDebInfo "$san -fno-omit-frame-pointer" "$san"
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$OUT/asan"
}

step_tsan() {
    need_cmd cmake g++
    need_gtest
    probe_compile g++ 'int main() { return 0; }' -fsanitize=thread || unavailable "GCC's TSan runtime"
    build_suite "$OUT/tsan" RelWithDebInfo "-fsanitize=thread" "-fsanitize=thread"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$OUT/tsan"
}

step_fuzz() {
    need_cmd cmake clang clang++
    probe_compile clang++ '#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        -fsanitize=fuzzer,address,undefined || unavailable "clang's libFuzzer runtime (libclang-rt-14-dev)"
    local dir="$OUT/fuzz"
    cmake -S "$ROOT" -B "$dir" -Wno-dev \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DORB_IOT_BUILD_FUZZ=ON -DORB_IOT_BUILD_C_LIBRARY=OFF >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j"$JOBS" --target fuzz_decode fuzz_encode fuzz_bounded fuzz_frame fuzz_lattice fuzz_container >"$dir.build.log" 2>&1 \
        || { tail -n 60 "$dir.build.log"; return 1; }

    # The targets run side by side.  Each keeps the corpus
    # it grows in the build directory, so later local runs start from it.
    local target pids=() status=0
    mkdir -p "$dir/artifacts"
    for target in decode encode bounded frame lattice container; do
        mkdir -p "$dir/corpus-$target"
        local seeds=()
        [ -d "$ROOT/fuzz/seeds/$target" ] && seeds=("$ROOT/fuzz/seeds/$target")
        echo "fuzz_$target: ${FUZZ_SECONDS}s"
        "$dir/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
            "$dir/corpus-$target" "${seeds[@]}" >"$dir/fuzz_$target.log" 2>&1 &
        pids+=($!)
    done
    local i=0
    for target in decode encode bounded frame lattice container; do
        if wait "${pids[$i]}"; then
            echo "--- fuzz_$target: no finding"
            grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' \
                "$dir/fuzz_$target.log" || true
        else
            echo "--- fuzz_$target: FAILED (log: $dir/fuzz_$target.log)"
            tail -n 80 "$dir/fuzz_$target.log"
            status=1
        fi
        i=$((i + 1))
    done
    return $status
}

step_determinism() {
    need_cmd cmake g++ clang++ aarch64-linux-gnu-g++ qemu-aarch64
    local dir="$OUT/determinism" src="$ROOT/tools/determinism"
    mkdir -p "$dir"
    # name | C compiler | C++ compiler | flags | extra cmake arguments
    local variants=(
        "gcc-O0|gcc|g++|-O0|"
        "gcc-O3-native|gcc|g++|-O3 -march=native|"
        "clang-O2|clang|clang++|-O2|"
        "gcc-O2-software-doubles|gcc|g++|-O2 -DORB_IOT_SOFTWARE_DOUBLES=1|"
        "aarch64-gcc-O2|aarch64-linux-gnu-gcc|aarch64-linux-gnu-g++|-O2|-DCMAKE_TOOLCHAIN_FILE=$src/aarch64-linux-gnu.cmake"
    )
    local v name cc cxx flags extra
    for v in "${variants[@]}"; do
        IFS='|' read -r name cc cxx flags extra <<<"$v"
        cmake -S "$src" -B "$dir/$name" -Wno-dev -DCMAKE_BUILD_TYPE=None \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
            ${extra:+"$extra"} >"$dir/$name.configure.log" 2>&1 \
            || { cat "$dir/$name.configure.log"; return 1; }
        cmake --build "$dir/$name" -j"$JOBS" >"$dir/$name.build.log" 2>&1 \
            || { tail -n 60 "$dir/$name.build.log"; return 1; }
        local run=("$dir/$name/orb_iot_determinism")
        [[ $name == aarch64* ]] && run=(qemu-aarch64 -L /usr/aarch64-linux-gnu "${run[@]}")
        "${run[@]}" "$ROOT/data/sensors" "$src/series" >"$dir/$name.txt"
        echo "$name ($cxx $flags): $(wc -l <"$dir/$name.txt") cases"
    done
    local first status=0
    first=$(IFS='|' read -r name _ <<<"${variants[0]}"; echo "$name")
    # The recorded output guards against a change that alters packets or
    # decoded samples the same way on every compiler.  A deliberate change of
    # the format's output updates it: copy $dir/$first.txt over it.
    if cmp "$src/expected.txt" "$dir/$first.txt"; then
        echo "$first: identical to the recorded tools/determinism/expected.txt"
    else
        echo "$first: DIFFERS from the recorded tools/determinism/expected.txt:"
        diff "$src/expected.txt" "$dir/$first.txt" | head -n 20
        status=1
    fi
    for v in "${variants[@]:1}"; do
        IFS='|' read -r name _ <<<"$v"
        if cmp "$dir/$first.txt" "$dir/$name.txt"; then
            echo "$name: identical to $first"
        else
            echo "$name: DIFFERS from $first:"
            diff "$dir/$first.txt" "$dir/$name.txt" | head -n 20
            status=1
        fi
    done
    return $status
}

step_python() {
    [ -f scripts/test_python.sh ] || skip_step "scripts/test_python.sh does not exist yet"
    bash scripts/test_python.sh
}

step_pyasan() {
    need_cmd gcc nm
    probe_compile g++ 'int main() { return 0; }' -fsanitize=address,undefined || unavailable "GCC's ASan/UBSan runtime"
    bash scripts/test_python_asan.sh
}

# One core's build in $1/$2 with the toolchain file cmake/toolchains/$3.cmake:
# the check image's output against the host twin's, flash and stack, and
# instructions per sample counted by QEMU.
mcu_core() {
    local dir=$1 name=$2 toolchain=$3 label=$4
    local build="$dir/$name"
    echo "--- $label"
    cmake -S "$ROOT" -B "$build" -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$toolchain.cmake" \
        -DORB_IOT_TOKEN_CAPACITY=256 >"$build.configure.log" 2>&1 \
        || { cat "$build.configure.log"; return 1; }
    cmake --build "$build" -j"$JOBS" >"$build.build.log" 2>&1 \
        || { tail -n 60 "$build.build.log"; return 1; }
    local image="$build/firmware/orb_iot_firmware.elf" status=0
    # Freestanding: nothing that allocates, throws or needs type information.
    if arm-none-eabi-nm "$image" | grep -E ' (malloc|free|_sbrk|_Znw|_Zdl|__cxa_|__gxx_personality|_Unwind_|_ZTI)'; then
        echo "the image links heap, exception or RTTI support"
        status=1
    fi
    timeout 600 qemu-system-arm -M mps2-an386 -nographic -monitor none \
        -semihosting-config enable=on,target=native -kernel "$image" >"$build.device.txt" \
        || { echo "the image failed on the device:"; tail -n 20 "$build.device.txt"; return 1; }
    echo "device: $(grep -vc '^#' "$build.device.txt") lines; $(tail -n 1 "$build.device.txt")"
    if grep -v '^#' "$build.device.txt" | cmp - "$dir/host-256.txt"; then
        echo "device output identical to the host's (capacity 256)"
    else
        echo "device output DIFFERS from the host's:"
        grep -v '^#' "$build.device.txt" | diff - "$dir/host-256.txt" | head -n 20
        status=1
    fi
    bash "$ROOT/firmware/measure.sh" "$build" "$build.device.txt"
    # Instructions per sample, counted by QEMU (-icount: one nanosecond of
    # the board's clock per instruction).
    timeout 600 qemu-system-arm -M mps2-an386 -nographic -monitor none -icount shift=0 \
        -semihosting-config enable=on,target=native -kernel "$build/firmware/orb_iot_instructions.elf" \
        >"$build.instructions.txt" || { echo "the instruction count failed:"; tail -n 5 "$build.instructions.txt"; status=1; }
    echo "instructions per sample on the $label (QEMU -icount):"
    sed 's/^instructions /  /' "$build.instructions.txt"
    return $status
}

step_mcu() {
    need_cmd cmake g++ arm-none-eabi-g++ qemu-system-arm
    probe_compile arm-none-eabi-g++ '#include <array>
#include <span>
int f(std::span<const int> s) { return static_cast<int>(s.size()); }' \
        -c -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 \
        || unavailable "the C++ headers for arm-none-eabi (libstdc++-arm-none-eabi-dev)"
    local dir="$OUT/mcu"
    mkdir -p "$dir"
    # The host twin with the same token capacity as the images; a host
    # build with the full list shows that the smaller one changes no packet
    # of the preset encoder.
    local capacity
    for capacity in 256 8192; do
        cmake -S "$ROOT" -B "$dir/host-$capacity" -Wno-dev \
            -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
            -DORB_IOT_BUILD_C_LIBRARY=OFF -DORB_IOT_BUILD_MCU=ON \
            -DORB_IOT_TOKEN_CAPACITY=$capacity >"$dir/host-$capacity.configure.log" 2>&1 \
            || { cat "$dir/host-$capacity.configure.log"; return 1; }
        cmake --build "$dir/host-$capacity" -j"$JOBS" --target orb_iot_firmware \
            >"$dir/host-$capacity.build.log" 2>&1 \
            || { tail -n 60 "$dir/host-$capacity.build.log"; return 1; }
        "$dir/host-$capacity/firmware/orb_iot_firmware" >"$dir/host-$capacity.txt"
    done
    local status=0
    local changed
    changed=$(grep '^enc ' "$dir/host-256.txt" | grep -v ' rc=-' | grep -Fxvf "$dir/host-8192.txt" || true)
    if [ -n "$changed" ]; then
        echo "packets that differ from the full token list's:"
        echo "$changed" | head -n 10
        status=1
    else
        echo "preset packets identical to those of the full token list"
    fi
    # Each core's images: the Cortex-M4F, and the Cortex-M0+ (ARMv6-M, no
    # FPU), whose code the board's M4 runs unchanged.
    mcu_core "$dir" arm cortex-m4f Cortex-M4F || status=1
    mcu_core "$dir" m0plus cortex-m0plus Cortex-M0+ || status=1

    # The installed package, as a firmware project uses it: the example
    # streams a real series within a 51-byte budget and decodes it.
    cmake --install "$dir/arm" --prefix "$dir/prefix" >"$dir/install.log" 2>&1 \
        || { cat "$dir/install.log"; return 1; }
    cmake -S "$ROOT/examples/firmware_stream" -B "$dir/example" -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/cortex-m4f.cmake" \
        -DCMAKE_FIND_ROOT_PATH="$dir/prefix" >"$dir/example.configure.log" 2>&1 \
        || { cat "$dir/example.configure.log"; return 1; }
    cmake --build "$dir/example" -j"$JOBS" >"$dir/example.build.log" 2>&1 \
        || { tail -n 60 "$dir/example.build.log"; return 1; }
    timeout 600 qemu-system-arm -M mps2-an386 -nographic -monitor none \
        -semihosting-config enable=on,target=native -kernel "$dir/example/stream_example.elf" \
        >"$dir/example.txt" || { echo "the example failed on the device:"; tail -n 5 "$dir/example.txt"; status=1; }
    cat "$dir/example.txt"
    return $status
}

step_js() {
    need_cmd cmake gcc node duk python3
    local dir="$OUT/js"
    mkdir -p "$dir"
    # The C library, and the oracle that decodes and encodes with it.
    cmake -S "$ROOT" -B "$dir/lib" -Wno-dev -DCMAKE_BUILD_TYPE=Release \
        -DORB_IOT_BUILD_HDF5_PLUGIN=OFF >"$dir/lib.configure.log" 2>&1 \
        || { cat "$dir/lib.configure.log"; return 1; }
    cmake --build "$dir/lib" -j"$JOBS" --target orb_iot orb_iot_fit >"$dir/lib.build.log" 2>&1 \
        || { tail -n 60 "$dir/lib.build.log"; return 1; }
    gcc -std=c11 -O2 -Wall -Wextra -Werror -D_DEFAULT_SOURCE -I"$ROOT/capi/include" \
        "$ROOT/tests/js/oracle.c" -L"$dir/lib" -lorb_iot -lorb_iot_fit -lm \
        -Wl,-rpath,"$dir/lib" -o "$dir/oracle"
    # QuickJS through its Python binding, in an environment of its own.
    if [ ! -x "$dir/venv/bin/python" ]; then
        python3 -m venv "$dir/venv"
    fi
    "$dir/venv/bin/python" -c 'import quickjs' 2>/dev/null \
        || "$dir/venv/bin/pip" install -q --disable-pip-version-check quickjs \
        || unavailable "the Python package quickjs"
    echo "node $(node --version), $(dpkg-query -W -f='duktape ${Version}' duktape 2>/dev/null)," \
        "quickjs $("$dir/venv/bin/python" -c 'import importlib.metadata as m; print(m.version("quickjs"))')"
    ORB_IOT_JS_ORACLE="$dir/oracle" node --test "$ROOT/tests/js/"
    nice "$dir/venv/bin/python" "$ROOT/fuzz/js_differential.py" --oracle "$dir/oracle" \
        --packets "${ORB_IOT_JS_PACKETS:-20000}" --seed "${ORB_IOT_JS_SEED:-$RANDOM}"
}

# ------------------------------------------------------------------ driver

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=("${ALL_STEPS[@]}")
for s in "${steps[@]}"; do
    declare -F "step_$s" >/dev/null || { echo "unknown step '$s' (steps: ${ALL_STEPS[*]})" >&2; exit 2; }
done

mkdir -p "$OUT"
banner "installing missing tools"
ensure_packages cmake make g++ pkg-config libgtest-dev libbenchmark-dev libhdf5-dev hdf5-tools netcdf-bin \
    clang libclang-rt-14-dev llvm g++-aarch64-linux-gnu qemu-user \
    gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev qemu-system-arm \
    nodejs duktape python3-venv \
    || echo "some tools could not be installed; the steps that need them will say so"

results=()
passed=0 failed=0 skipped=0
for s in "${steps[@]}"; do
    banner "step: $s"
    start=$SECONDS
    SKIP_MARK="$OUT/.skipped-$s"
    rm -f "$SKIP_MARK"
    # A subshell per step: `set -e` stops the step at its first failing
    # command without ending the whole run.
    ( set -euo pipefail; "step_$s" )
    rc=$?
    took=$((SECONDS - start))
    if [ "$rc" -eq 0 ]; then
        verdict=PASS; passed=$((passed + 1))
    elif [ -f "$SKIP_MARK" ]; then
        verdict=SKIP; skipped=$((skipped + 1))
    else
        verdict=FAIL; failed=$((failed + 1))
    fi
    rm -f "$SKIP_MARK"
    results+=("$(printf '%-12s %-4s %5ss' "$s" "$verdict" "$took")")
done

banner "summary"
printf '%s\n' "${results[@]}"
echo "steps: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
