#!/usr/bin/env bash
# Flash and stack of the microcontroller build, from a build directory made
# with the toolchain file (cmake/toolchains/cortex-m4f.cmake):
#
#   bash firmware/measure.sh BUILD_DIR [DEVICE_OUTPUT]
#
# Flash: for each probe image (start-up code plus one configuration's entry
# points), the text and read-only data that the linker kept from
# liborb_iot_mcu.a, read from the link map; beside it what the compiler's
# run-time library (software doubles) and newlib (sqrt, round, memcpy, ...)
# add, which a device may already carry for code of its own.
# Static memory: the .data and .bss the linker kept from the same origins
# (the codec keeps none; newlib's sqrt sets errno, which brings its
# reentrancy structure).
# Stack: the largest frames of the codec's functions (-fstack-usage), and, when
# the check image's output is given, the stack each entry point used at most
# over all its calls, measured by painting (the '# stack' lines).
set -euo pipefail
dir=$1
device_output=${2:-}

# Sums the sizes of kept .text and .rodata input sections per origin: the
# codec library, libgcc, newlib (libc and libm).  Long section names put the
# address, size and file on the next line.
flash_of() {
    awk '
        function hex(s,   v, i, c) {
            v = 0; s = tolower(s); sub(/^0x/, "", s)
            for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
            return v
        }
        /^Linker script and memory map/ { on = 1; next }
        !on { next }
        /^ \.(text|rodata|data|bss)/ {
            ram = $1 ~ /^\.(data|bss)/
            if (NF >= 4) { size = $3; file = $4 } else { pending = 1; next }
            count(size, file); next
        }
        pending { pending = 0; if (NF >= 3) count($2, $3); next }
        function count(size, file,   at) {
            at = file ~ /liborb_iot_mcu\.a/ ? 1 : file ~ /libgcc\.a/ ? 2 : file ~ /lib(c|m)\.a/ ? 3 : 0
            if (at == 0) return
            if (ram) data[at] += hex(size); else code[at] += hex(size)
        }
        END { printf "%6d %6d %6d %6d %6d %6d\n", code[1], code[2], code[3], data[1], data[2], data[3] }
    ' "$1"
}

echo "flash (text + rodata) and static memory (data + bss) kept by the linker, in bytes:"
printf '  %-26s %6s %6s %6s   %6s %6s %6s\n' configuration codec libgcc newlib codec libgcc newlib
for probe in decoder preset_encoder decoder_preset_encoder bounded_encoder stream_encoder; do
    read -r codec gcc newlib codec_ram gcc_ram newlib_ram < <(flash_of "$dir/firmware/orb_iot_probe_$probe.map")
    printf '  %-26s %6d %6d %6d   %6d %6d %6d\n' "$probe" "$codec" "$gcc" "$newlib" "$codec_ram" "$gcc_ram" "$newlib_ram"
done

echo "largest stack frames of the codec (-fstack-usage, bytes):"
find "$dir/CMakeFiles/orb_iot_mcu.dir" -name '*.su' -exec cat {} + \
    | awk -F'\t' '{ n = $1; sub(/^.*:[0-9]+:[0-9]+:/, "", n); sub(/\(.*$/, "", n); printf "  %6d  %s\n", $2, n }' \
    | sort -rn | awk 'NR <= 12'  # reads all: head would end sort with SIGPIPE, failing under pipefail

if [ -n "$device_output" ]; then
    echo "stack used per call, at most (painted, on the device):"
    grep '^# stack ' "$device_output" | awk '{ printf "  %-20s %6d (orb_iot_mcu.h: %d)\n", $3, $4, $6 }'
fi
