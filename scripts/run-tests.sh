#!/usr/bin/env bash
# Installs what the build needs, builds everything in Release (plus a ThreadSanitizer build of
# the session tests) and runs the whole test suite. Exit status: 0 when every test passed.
#   ./scripts/run-tests.sh            everything
#   SKIP_TSAN=1 ./scripts/run-tests.sh   without the ThreadSanitizer build
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-2}"

./scripts/install-deps.sh

# With the ARA SDK beside the project, Corvane.vst3 is built as an ARA effect and the ARA tests
# (the in-process document, the built module, Celemony's ARA TestHost) run too.
ara_sdk="$root/../shared/third_party/ara-sdk-2.2.0"
ara_option=()
if [ -f "$ara_sdk/ARA_API/ARAInterface.h" ]; then
    ara_option=(-DCORVANE_ARA_SDK_PATH="$(cd "$ara_sdk" && pwd)")
else
    ara_option=(-DCORVANE_ARA_SDK_PATH=)
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${ara_option[@]}"
cmake --build build -j"$jobs"

run_ctest() {
    # Hosted plug-in tests may open an X connection: give them a virtual display.
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
        xvfb-run -a -s "-screen 0 1280x800x24" ctest "$@"
    else
        ctest "$@"
    fi
}

if [ "${SKIP_TSAN:-0}" != "1" ]; then
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_BUILD_BENCH=OFF "${ara_option[@]}"
    cmake --build build-tsan -j"$jobs" --target corvane_session_tests
    # Only the session runner is built there, so run it directly.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" xvfb-run -a build-tsan/tests/corvane_session_tests
fi

run_ctest --test-dir build --output-on-failure --timeout 900
