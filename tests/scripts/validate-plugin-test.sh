#!/usr/bin/env bash
# scripts/validate-plugin.sh judged on stand-in validators that end in each way a real one can:
# the script passes only when every test ran and nothing but the accepted failure failed.
#   tests/scripts/validate-plugin-test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A build folder with a bundle where the script looks for one; the stand-ins never open it.
mkdir -p "$work/build/targets/vst3/Corvane_artefacts/Release/VST3/Corvane.vst3"

# A stand-in for Steinberg's validator: tests as its log shows them, then the ending named.
standin() {
    local name="$1" ending="$2"
    cat > "$work/$name" <<STANDIN
#!/usr/bin/env bash
echo "* Running tests..."
for t in "Suspend/Resume" "Scan Buses"; do printf '[%s]\n[Succeeded]\n' "\$t"; done
printf '[Scan Programs]\n\tERROR: Programlist 000->Program 000: has no name!!!\n[XXXXXXX Failed]\n'
$ending
STANDIN
    chmod +x "$work/$name"
}
result() { echo "echo -----; echo 'Result: $1 tests passed, $2 tests failed'; echo -----"; }
late_failure='printf "[Process Test]\n\tERROR: silence expected\n[XXXXXXX Failed]\n"'

standin crash-after-accepted 'kill -SEGV $$'
standin killed-after-accepted 'kill -KILL $$'
standin hangs 'sleep 60'
standin no-result-line 'exit 255'
standin accepted "$(result 2 1); exit 255"
standin later-failure "$late_failure; $(result 2 2); exit 255"
standin count-disagrees "$(result 2 2); exit 255"
standin accepted-but-status-zero "$(result 2 1); exit 0"
standin abort-status "$(result 2 1); exit 134"
printf '#!/bin/sh\nexit 0\n' > "$work/pluginval-passes"
printf '#!/bin/sh\necho "Starting tests in: x"\nkill -SEGV $$\n' > "$work/pluginval-crashes"
printf '#!/bin/sh\nsleep 60\n' > "$work/pluginval-hangs"
chmod +x "$work"/pluginval-*

failures=0
# Counts a case that ended with another status, or without the text in its output.
judge() {
    local what="$1" status="$2" expected="$3" text="$4" out="$5"
    if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<< "$out"; then
        echo "FAILED: $what: exit status $status (expected $expected), output:"
        sed 's/^/    /' <<< "$out"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}
# name, pluginval stand-in, validator stand-in, expected exit status, text the summary must hold
check() {
    local what="$1" pluginval="$2" validator="$3" expected="$4" text="$5" status=0
    local out
    out="$(PLUGINVAL="$work/$pluginval" VST3_VALIDATOR="$work/$validator" VALIDATOR_TIMEOUT=3 \
           "$root/scripts/validate-plugin.sh" "$work/build" 2>&1)" || status=$?
    judge "$what" "$status" "$expected" "$text" "$out"
}

check "the accepted failure, then a crash" pluginval-passes crash-after-accepted 1 "crashed (signal 11)"
check "the accepted failure, then a kill" pluginval-passes killed-after-accepted 1 "was killed"
check "a validator that never ends" pluginval-passes hangs 1 "ran longer than 3 s"
check "no closing result line" pluginval-passes no-result-line 1 "without its result line"
check "a failure after the accepted one" pluginval-passes later-failure 1 "[Process Test]"
check "the result line counts another failure" pluginval-passes count-disagrees 1 "2 tests failed"
check "status 0 beside a failed test" pluginval-passes accepted-but-status-zero 1 "FAILED"
check "an abort after the result line" pluginval-passes abort-status 1 "crashed (signal 6)"
check "pluginval crashes" pluginval-crashes accepted 1 "pluginval (strictness 10): FAILED, it crashed"
check "pluginval never ends" pluginval-hangs accepted 1 "pluginval (strictness 10): FAILED, it ran longer"
check "only the accepted failure" pluginval-passes accepted 0 "passed, 2 tests succeeded, 1 failed"

# Without the kits: skipped on a developer's machine, a failure in CI.
mkdir -p "$work/no-kits"
kits() {
    local what="$1" ci="$2" expected="$3" text="$4" status=0
    local out
    out="$(env -u PLUGINVAL -u VST3_VALIDATOR CI="$ci" CORVANE_SHARED="$work/no-kits" \
           "$root/scripts/validate-plugin.sh" "$work/build" 2>&1)" || status=$?
    judge "$what" "$status" "$expected" "$text" "$out"
}
kits "no kits, outside CI" "" 0 "skipped, the validator kits are not in"
kits "no kits, CI=false" false 0 "skipped, the validator kits are not in"
kits "no kits in CI" true 1 "FAILED, the validator kits are not in"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case behaved"
