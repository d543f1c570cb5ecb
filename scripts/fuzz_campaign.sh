#!/usr/bin/env bash
# A long fuzzing campaign over every libFuzzer target, apart from the test
# step's minute each: the targets run side by side for SECONDS each (niced,
# so that other work on the machine goes first), keeping their corpora under
# build-fuzz-campaign/.  At the end it prints each target's executions and
# coverage, and merges into fuzz/seeds/TARGET the inputs that reach coverage
# the seeds there do not (libFuzzer's -merge=1 keeps the smallest input for
# each feature), so that the test step starts from them.
#
# Usage: bash scripts/fuzz_campaign.sh SECONDS [TARGET...]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SECONDS_EACH=${1:?usage: fuzz_campaign.sh SECONDS [TARGET...]}
shift
targets=("$@")
# By default every target the fuzz build lists.
[ ${#targets[@]} -eq 0 ] && read -r -a targets <<<"$(sed -n 's/^foreach(target \(fuzz_[a-z_ ]*\)).*/\1/p' fuzz/CMakeLists.txt | sed 's/fuzz_//g')"
OUT="$ROOT/build-fuzz-campaign"
mkdir -p "$OUT/artifacts"

cmake -S "$ROOT" -B "$OUT/build" -Wno-dev -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_IOT_BUILD_FUZZ=ON -DORB_IOT_BUILD_C_LIBRARY=OFF >"$OUT/configure.log"
cmake --build "$OUT/build" -j2 --target "${targets[@]/#/fuzz_}" >"$OUT/build.log"

echo "commit $(git rev-parse --short HEAD), started $(date -u '+%Y-%m-%d %H:%M UTC'), ${SECONDS_EACH}s per target"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$OUT/corpus-$t"
    nice -n 19 "$OUT/build/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$t-" "$OUT/corpus-$t" "fuzz/seeds/$t" \
        >"$OUT/log-$t.txt" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

printf '%-10s %14s %8s %8s %s\n' target executions cov ft result
for t in "${targets[@]}"; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/log-$t.txt")
    last=$(grep -E '^#[0-9]+' "$OUT/log-$t.txt" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    result=ok
    ls "$OUT/artifacts/$t-"* >/dev/null 2>&1 && { result="FINDING (see $OUT/artifacts)"; status=1; }
    printf '%-10s %14s %8s %8s %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
    # Only what adds coverage to the seeds joins them.
    "$OUT/build/fuzz/fuzz_$t" -merge=1 "fuzz/seeds/$t" "$OUT/corpus-$t" >"$OUT/merge-$t.txt" 2>&1 || status=1
done
exit $status
