#!/usr/bin/env bash
# Runs two third-party plug-in validators on the built Corvane.vst3: pluginval at strictness 10,
# and Steinberg's VST3 validator on its own in its extended mode (-e). Both are built from the
# source kits in ../shared/third_party (beside the repository), once per build folder, into
# BUILD/validators; without the kits the step says so and is skipped.
#
#   scripts/validate-plugin.sh [BUILD]      default BUILD: build
#
# Their long outputs go to BUILD/validators/*.log; only a short summary is printed. Exit status:
# 0 when both passed (Steinberg's "Scan Programs" may fail for its one known reason: the single
# program has no name, as the plug-in is meant to have), 1 on any other failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
shared="${CORVANE_SHARED:-$root/../shared}"
out="$build/validators"
jobs="${JOBS:-2}"

bundle="$(find "$build/targets" -type d -name Corvane.vst3 -path '*/VST3/*' | head -n 1)"
[ -n "$bundle" ] || { echo "validate-plugin: no Corvane.vst3 under $build/targets; build it first" >&2; exit 1; }

if [ ! -x "$shared/tools/build-pluginval.sh" ] || [ ! -x "$shared/tools/build-vst3-validator.sh" ]; then
    echo "validate-plugin: skipped, the validator kits are not in $shared"
    exit 0
fi

mkdir -p "$out"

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
pluginval="$out/pluginval/pluginval_artefacts/Release/pluginval"
validator="$out/vst3/bin/Release/validator"
build_once pluginval "$shared/tools/build-pluginval.sh" "$pluginval"
build_once vst3 "$shared/tools/build-vst3-validator.sh" "$validator"

failed=0

# pluginval opens the plug-in's editor too: give it a display.
pluginval_log="$out/pluginval.log"
if xvfb-run -a -s "-screen 0 1280x800x24" "$pluginval" --strictness-level 10 --validate "$bundle" > "$pluginval_log" 2>&1; then
    echo "pluginval (strictness 10): passed, $(grep -c '^Starting tests in: ' "$pluginval_log" || true) test groups (log: $pluginval_log)"
else
    echo "pluginval (strictness 10): FAILED (log: $pluginval_log)"
    grep -nE '^!!! Test|FAILED|^Starting tests in: ' "$pluginval_log" | grep -B1 -E '^[0-9]+:(!!! Test|.*FAILED)' | head -n 40 || true
    failed=1
fi

# Steinberg's validator: every failing test, with the ERROR lines printed inside it.
validator_log="$out/vst3-validator.log"
validator_status=0
"$validator" -e "$bundle" > "$validator_log" 2>&1 || validator_status=$?
failures="$(awk '
    { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line) }
    line == "[XXXXXXX Failed]" { printf "%s\n%s", test, errors; next }
    line ~ /^\[[^]]+\]$/ && line != "[Succeeded]" { test = line; errors = ""; next }
    line ~ /^ERROR:/ { errors = errors "\t" line "\n" }' "$validator_log")"
passed_count="$(grep -c '^\[Succeeded\]' "$validator_log" || true)"
failed_count="$(grep -c '^\[XXXXXXX Failed\]' "$validator_log" || true)"

# The one accepted failure: "Scan Programs" because the one program has no name, and nothing else.
accepted='[Scan Programs]
	ERROR: Programlist 000->Program 000: has no name!!!'
unexpected="$(printf '%s\n' "$failures" | awk -v accepted="$accepted" '
    BEGIN { n = split(accepted, lines, "\n"); for (i = 1; i <= n; ++i) ok[lines[i]] = 1 }
    NF && ! ($0 in ok)')"

if grep -q 'Invalid Module' "$validator_log" || [ "$passed_count" -eq 0 ]; then
    echo "Steinberg validator (-e): FAILED, the module did not load (log: $validator_log)"
    failed=1
elif [ -n "$unexpected" ] || { [ "$validator_status" -ne 0 ] && [ "$failed_count" -eq 0 ]; }; then
    echo "Steinberg validator (-e): FAILED (exit status $validator_status, log: $validator_log)"
    printf '%s\n' "$failures" | head -n 40
    failed=1
else
    note=""
    [ "$failed_count" -gt 0 ] && note=", accepted: [Scan Programs] (the one program has no name)"
    echo "Steinberg validator (-e): passed, $passed_count tests succeeded, $failed_count failed$note (log: $validator_log)"
fi

exit "$failed"
