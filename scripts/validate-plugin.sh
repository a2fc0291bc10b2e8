#!/usr/bin/env bash
# Runs two third-party plug-in validators on the built Corvane.vst3: pluginval at strictness 10,
# and Steinberg's VST3 validator on its own in its extended mode (-e). Both are built from the
# source kits in ../shared/third_party (beside the repository), once per build folder, into
# BUILD/validators; without the kits the step says so and is skipped, except in CI (CI=true),
# where it fails.
#
#   scripts/validate-plugin.sh [BUILD]      default BUILD: build
#
# Their long outputs go to BUILD/validators/*.log; only a short summary is printed. Exit status:
# 0 when both passed (Steinberg's "Scan Programs" may fail for its one known reason: the single
# program has no name, as the plug-in is meant to have), 1 on any other failure. A validator that
# crashes, is killed or runs longer than VALIDATOR_TIMEOUT seconds (default 900) has failed.
#
# PLUGINVAL and VST3_VALIDATOR name other validator programs (the script's own test uses stand-ins).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
shared="${CORVANE_SHARED:-$root/../shared}"
out="$build/validators"
jobs="${JOBS:-2}"

bundle="$(find "$build/targets" -type d -name Corvane.vst3 -path '*/VST3/*' | head -n 1)"
[ -n "$bundle" ] || { echo "validate-plugin: no Corvane.vst3 under $build/targets; build it first" >&2; exit 1; }

mkdir -p "$out"
time_limit="${VALIDATOR_TIMEOUT:-900}"

# Each validator is built once per build folder; its build output stays in a log.
build_once() {
    local name="$1" script="$2" binary="$3"
    if [ ! -x "$binary" ]; then
        echo "validate-plugin: building $name (log: $out/$name-build.log)"
        if ! JOBS="$jobs" "$script" "$out/$name" > "$out/$name-build.log" 2>&1; then
            tail -n 20 "$out/$name-build.log" >&2
            echo "validate-plugin: building $name failed" >&2
            exit 1
        fi
    fi
}
pluginval="${PLUGINVAL:-$out/pluginval/pluginval_artefacts/Release/pluginval}"
validator="${VST3_VALIDATOR:-$out/vst3/bin/Release/validator}"
if [ -z "${PLUGINVAL:-}" ] || [ -z "${VST3_VALIDATOR:-}" ]; then
    if [ ! -x "$shared/tools/build-pluginval.sh" ] || [ ! -x "$shared/tools/build-vst3-validator.sh" ]; then
        # On a developer's machine the step may be skipped; CI must never pass without it.
        if [ "${CI:-}" = "true" ]; then
            echo "validate-plugin: FAILED, the validator kits are not in $shared (CI=true needs them; CORVANE_SHARED names another folder)" >&2
            exit 1
        fi
        echo "validate-plugin: skipped, the validator kits are not in $shared"
        exit 0
    fi
    [ -n "${PLUGINVAL:-}" ] || build_once pluginval "$shared/tools/build-pluginval.sh" "$pluginval"
    [ -n "${VST3_VALIDATOR:-}" ] || build_once vst3 "$shared/tools/build-vst3-validator.sh" "$validator"
fi

# How a validator ended, for the summary: a signal or the time limit is never a verdict.
ending() {
    case "$1" in
        124) echo "ran longer than ${time_limit} s and was stopped" ;;
        137) echo "was killed" ;;
        *) if [ "$1" -gt 128 ]; then echo "crashed (signal $(($1 - 128)))"; else echo "exit status $1"; fi ;;
    esac
}

failed=0

# pluginval opens the plug-in's editor too: give it a display.
pluginval_log="$out/pluginval.log"
pluginval_status=0
xvfb-run -a -s "-screen 0 1280x800x24" timeout -k 30 "$time_limit" "$pluginval" --strictness-level 10 --validate "$bundle" \
    > "$pluginval_log" 2>&1 || pluginval_status=$?
if [ "$pluginval_status" -eq 0 ]; then
    echo "pluginval (strictness 10): passed, $(grep -c '^Starting tests in: ' "$pluginval_log" || true) test groups (log: $pluginval_log)"
else
    echo "pluginval (strictness 10): FAILED, it $(ending "$pluginval_status") (log: $pluginval_log)"
    grep -nE '^!!! Test|FAILED|^Starting tests in: ' "$pluginval_log" | grep -B1 -E '^[0-9]+:(!!! Test|.*FAILED)' | head -n 40 || true
    failed=1
fi

# Steinberg's validator: every failing test, with the ERROR lines printed inside it.
validator_log="$out/vst3-validator.log"
validator_status=0
timeout -k 30 "$time_limit" "$validator" -e "$bundle" > "$validator_log" 2>&1 || validator_status=$?
failures="$(awk '
    { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line) }
    line == "[XXXXXXX Failed]" { printf "%s\n%s", test, errors; next }
    line ~ /^\[[^]]+\]$/ && line != "[Succeeded]" { test = line; errors = ""; next }
    line ~ /^ERROR:/ { errors = errors "\t" line "\n" }' "$validator_log")"
passed_count="$(grep -c '^\[Succeeded\]' "$validator_log" || true)"
failed_count="$(grep -c '^\[XXXXXXX Failed\]' "$validator_log" || true)"
# Its closing line, written only when every test has run: "Result: N tests passed, M tests failed".
result_line="$(grep -E '^Result: [0-9]+ tests passed, [0-9]+ tests failed' "$validator_log" | tail -n 1 || true)"
result_failed="$(printf '%s' "$result_line" | sed -nE 's/.* ([0-9]+) tests failed.*/\1/p')"

# The one accepted failure: "Scan Programs" because the one program has no name, and nothing else.
accepted='[Scan Programs]
	ERROR: Programlist 000->Program 000: has no name!!!'
unexpected="$(printf '%s\n' "$failures" | awk -v accepted="$accepted" '
    BEGIN { n = split(accepted, lines, "\n"); for (i = 1; i <= n; ++i) ok[lines[i]] = 1 }
    NF && ! ($0 in ok)')"

if grep -q 'Invalid Module' "$validator_log" || [ "$passed_count" -eq 0 ]; then
    echo "Steinberg validator (-e): FAILED, the module did not load (log: $validator_log)"
    failed=1
elif [ "$validator_status" -ne 0 ] && [ "$validator_status" -ne 255 ]; then
    # 255 (-1) is its one status for failed tests; anything else is a crash, a kill or the time limit.
    echo "Steinberg validator (-e): FAILED, it $(ending "$validator_status") after $passed_count tests (log: $validator_log)"
    tail -n 5 "$validator_log"
    failed=1
elif [ -z "$result_line" ]; then
    echo "Steinberg validator (-e): FAILED, it ended without its result line (exit status $validator_status, log: $validator_log)"
    failed=1
elif [ -n "$unexpected" ] || [ "$result_failed" -ne "$failed_count" ] \
     || { [ "$validator_status" -eq 0 ] && [ "$failed_count" -ne 0 ]; } \
     || { [ "$validator_status" -eq 255 ] && [ "$failed_count" -ne 1 ]; }; then
    # Passing means every test ran and failed nothing, or failed exactly the accepted one.
    echo "Steinberg validator (-e): FAILED (exit status $validator_status, $result_line, log: $validator_log)"
    printf '%s\n' "$failures" | head -n 40
    failed=1
else
    note=""
    [ "$failed_count" -gt 0 ] && note=", accepted: [Scan Programs] (the one program has no name)"
    echo "Steinberg validator (-e): passed, $passed_count tests succeeded, $failed_count failed$note (log: $validator_log)"
fi

exit "$failed"
