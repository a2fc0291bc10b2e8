#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for SECONDS (default 60), JOBS of them at once, starting from its seed corpus in
# fuzz/corpus/<target> with its dictionary from fuzz/dict. Inputs the fuzzer finds new go to
# build-fuzz/corpus/<target>; a crashing, leaking or hanging input is saved as
# build-fuzz/findings/<target>-*, and the script fails. Copy such a finding, once fixed, into
# fuzz/corpus/<target> so that every later run replays it.
#
#   scripts/fuzz.sh [SECONDS]              every target for SECONDS
#   FUZZ_RUNS=1000000 scripts/fuzz.sh      every target for that many executions instead
#   FUZZ_TARGETS="state_blob" scripts/fuzz.sh 30      only some targets
#   FUZZ_PARALLEL=4 scripts/fuzz.sh 3600               four targets at once (default: JOBS)
#
# Needs clang and libFuzzer (Debian: clang, libfuzzer-14-dev; scripts/install-deps.sh installs them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
jobs="${JOBS:-2}"
build="${FUZZ_BUILD:-build-fuzz}"
targets=(${FUZZ_TARGETS:-state_blob ara_archive align_command_line align_audio_input})

command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed (scripts/install-deps.sh)" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Only the framework's core modules and the readers are compiled: no plug-in, tests or GUI.
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_ARA_SDK_PATH= -DCORVANE_WINDOWS_BUILD_DIR= \
    "${launcher[@]}" > "$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

# Leaks count as findings; undefined behaviour already ends the program (-fno-sanitize-recover).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

limit=(-max_total_time="$seconds")
length="$seconds s"
if [ -n "${FUZZ_RUNS:-}" ]; then
    limit=(-runs="$FUZZ_RUNS")
    length="$FUZZ_RUNS runs"
fi

# Each target takes one core; FUZZ_PARALLEL of them (default JOBS) run at once.
parallel="${FUZZ_PARALLEL:-$jobs}"
mkdir -p "$build/findings"
run_target() {
    local t="$1" corpus="$build/corpus/$1" log="$build/fuzz-$1.log" status=0 runs cov
    mkdir -p "$corpus"
    # The first corpus folder takes the new inputs; the seeds and regression cases stay as they are.
    "$build/fuzz/fuzz_$t" "${limit[@]}" -dict="fuzz/dict/$t.dict" -timeout=30 -rss_limit_mb=3072 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "$corpus" "fuzz/corpus/$t" > "$log" 2>&1 || status=$?
    runs="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)"
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)"
    if [ "$status" -ne 0 ]; then
        printf '  %-20s FAILED (status %d) after %s runs; %s\n' "$t" "$status" "${runs:-?}" \
            "$(ls "$build/findings" | grep "^$t-" | tr '\n' ' ')" > "$build/summary-$t"
        grep -E 'ERROR: |runtime error|SUMMARY' "$log" | head -n 5 >&2 || true
    else
        printf '  %-20s %10s runs, %s, corpus %s files\n' "$t" "${runs:-?}" "${cov:-cov: ?}" "$(ls "$corpus" | wc -l)" > "$build/summary-$t"
    fi
    return "$status"
}

failed=0
running=0
for t in "${targets[@]}"; do
    rm -f "$build/summary-$t"
    echo "==> fuzz_$t ($length; log: $build/fuzz-$t.log)"
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done

echo "Fuzzing:"
for t in "${targets[@]}"; do
    cat "$build/summary-$t" 2>/dev/null || { printf '  %-20s did not report\n' "$t"; failed=1; }
done
exit "$failed"
