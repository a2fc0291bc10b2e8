#!/usr/bin/env bash
# Installs what the build needs, builds everything in Release, runs two third-party validators on
# the built plug-in, builds the session, ARA, module, plug-in and editor tests again with
# ThreadSanitizer and the analysis, aligner, module, plug-in and editor tests with
# AddressSanitizer + UndefinedBehaviorSanitizer, cross-compiles the Windows build and runs its
# tests under wine, and runs the whole test suite. Tests run in parallel (ctest -j, one per core;
# TEST_JOBS= sets another number).
# Every step prints how long it took. Exit status: 0 when every step passed.
#   ./scripts/run-tests.sh                  everything
#   SKIP_TSAN=1 ./scripts/run-tests.sh      without the ThreadSanitizer build
#   SKIP_ASAN=1 ./scripts/run-tests.sh      without the AddressSanitizer build
#   SKIP_VALIDATORS=1 ./scripts/run-tests.sh   without the validators
#   SKIP_WINDOWS=1 ./scripts/run-tests.sh   without the Windows build and its tests under wine
#   SKIP_FUZZ=1 ./scripts/run-tests.sh      without the fuzzing (FUZZ_SECONDS per target, default 60)
#   SKIP_PACKAGES=1 ./scripts/run-tests.sh  without making and testing the release packages
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-2}"
test_jobs="${TEST_JOBS:-$(nproc)}"

timings=()
current=""
started=$SECONDS

# Runs one named step and notes its duration.
step() {
    local name="$1"
    shift
    current="$name"
    local start=$SECONDS
    echo "==> $name"
    "$@"
    timings+=("$(printf '  %-46s %6d s' "$name" $((SECONDS - start)))")
    current=""
}

finish() {
    local status=$?
    echo
    echo "Step durations:"
    printf '%s\n' "${timings[@]}"
    if [ "$status" -eq 0 ]; then
        echo "run-tests.sh: every step passed in $((SECONDS - started)) s"
    else
        echo "run-tests.sh: FAILED in step '${current:-?}' after $((SECONDS - started)) s"
    fi
}
trap finish EXIT

# A sanitizer build holds only some runners: ctest runs the tests of one or more of them by label,
#   ctest "${parallel[@]}" --test-dir build-asan -L "$(runners a b)"
parallel=(-j"$test_jobs" --output-on-failure)
runners() { local IFS='|'; echo "^($*)\$"; }

# Hosted plug-in tests may open an X connection: give them a virtual display.
with_display() {
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
        xvfb-run -a -s "-screen 0 1280x800x24" "$@"
    else
        "$@"
    fi
}

step "install dependencies" ./scripts/install-deps.sh

# With the ARA SDK beside the project, Corvane.vst3 is built as an ARA effect and the ARA tests
# (the in-process document, the built module, Celemony's ARA TestHost) run too.
ara_sdk="$root/../shared/third_party/ara-sdk-2.2.0"
ara_option=(-DCORVANE_ARA_SDK_PATH=)
if [ -f "$ara_sdk/ARA_API/ARAInterface.h" ]; then
    ara_option=(-DCORVANE_ARA_SDK_PATH="$(cd "$ara_sdk" && pwd)")
fi

# A compiler cache, where one is installed, lets a second run skip recompiling the framework.
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi

# The suite compares the Windows build's aligner with this build's when there is a Windows build.
windows_option=(-DCORVANE_WINDOWS_BUILD_DIR=)
if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
    windows_option=(-DCORVANE_WINDOWS_BUILD_DIR="$root/build-win")
    step "install the cross compiler and wine" ./scripts/install-deps.sh --windows
fi

step "configure (Release)" cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${ara_option[@]}" "${windows_option[@]}"
step "build (Release)" cmake --build build -j"$jobs"

if [ "${SKIP_VALIDATORS:-0}" != "1" ]; then
    step "validators: pluginval and Steinberg's" env JOBS="$jobs" ./scripts/validate-plugin.sh build
fi

if [ "${SKIP_TSAN:-0}" != "1" ]; then
    step "ThreadSanitizer: configure" \
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_BUILD_BENCH=OFF "${ara_option[@]}"
    # The module, plug-in and editor runners cover the bus adapter, the hosted plug-in and the window.
    tsan_targets=(corvane_session_tests corvane_tools_tests corvane_module_tests corvane_plugin_tests corvane_editor_tests)
    [ "${ara_option[0]}" != "-DCORVANE_ARA_SDK_PATH=" ] && tsan_targets+=(corvane_ara_tests)
    step "ThreadSanitizer: build session, ARA, aligner, module, plug-in and editor tests" \
        cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    step "ThreadSanitizer: session tests" \
        with_display ctest "${parallel[@]}" --test-dir build-tsan -L "$(runners corvane_session_tests)"
    if [ -x build-tsan/tests/corvane_ara_tests ]; then
        # The renderer against edit cycles, the 5 Hz refresh, the shared read-ahead thread.
        step "ThreadSanitizer: ARA tests" \
            with_display ctest "${parallel[@]}" --test-dir build-tsan -L "$(runners corvane_ara_tests)"
    fi
    step "ThreadSanitizer: module, plug-in and editor tests" with_display ctest "${parallel[@]}" --test-dir build-tsan \
        -L "$(runners corvane_module_tests corvane_plugin_tests corvane_editor_tests)"
    # corvane-align --jobs: shared staging, the images, the progress display (the started program
    # is the sanitized one and inherits the options).
    step "ThreadSanitizer: corvane-align --jobs" ctest "${parallel[@]}" --test-dir build-tsan \
        -L "$(runners corvane_tools_tests)" -R '^AlignCommand\.(Parallel|Plots|ShowsProgress|CtrlC)'
    unset TSAN_OPTIONS
fi

if [ "${SKIP_ASAN:-0}" != "1" ]; then
    step "Address+UB sanitizers: configure" \
        cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_ASAN=ON -DCORVANE_BUILD_BENCH=OFF
    step "Address+UB sanitizers: build analysis, aligner, module, plug-in and editor tests" \
        cmake --build build-asan -j"$jobs" --target corvane_analysis_tests corvane_tools_tests \
            corvane_module_tests corvane_plugin_tests corvane_editor_tests \
            fuzz_state_blob fuzz_ara_archive fuzz_align_command_line fuzz_align_audio_input
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    # every third case of the checksum table: the whole table is the normal build's
    step "Address+UB sanitizers: analysis tests" env CORVANE_CHECKSUM_SUBSET=1 \
        ctest "${parallel[@]}" --test-dir build-asan -L "$(runners corvane_analysis_tests)"
    # The aligner tests start the sanitized corvane-align, which inherits the options.
    step "Address+UB sanitizers: aligner tests" ctest "${parallel[@]}" --test-dir build-asan -L "$(runners corvane_tools_tests)"
    step "Address+UB sanitizers: module, plug-in and editor tests" with_display ctest "${parallel[@]}" --test-dir build-asan \
        -L "$(runners corvane_module_tests corvane_plugin_tests corvane_editor_tests)"
    # Every fuzz target over its seeds and regression cases, with this compiler's sanitizers.
    step "Address+UB sanitizers: fuzz corpora" ctest --test-dir build-asan -R '_corpus$' --output-on-failure
    unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
    step "Windows: cross build (mingw-w64)" env JOBS="$jobs" ./scripts/build-windows.sh build-win
    step "Windows: tests under wine" ./scripts/windows-tests.sh build-win
fi

if [ "${SKIP_FUZZ:-0}" != "1" ]; then
    # Every fuzz target from its seeds and regression cases (scripts/fuzz.sh), a minute each,
    # which finds what shorter runs missed; JOBS targets at once, one core each.
    step "fuzz targets, ${FUZZ_SECONDS:-60} s each" env JOBS="$jobs" ./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi

# The release packages from the builds above (nothing is compiled again), installed and removed
# under wine in a fresh prefix and, on Linux, in a throw-away root and a temporary HOME.
if [ "${SKIP_PACKAGES:-0}" != "1" ]; then
    if [ "${SKIP_WINDOWS:-0}" != "1" ]; then
        step "packages: make (scripts/package.sh)" ./scripts/package.sh
        step "packages: Windows installer under wine" ./tests/package/windows-installer-test.sh dist build-win
    else
        step "packages: make (scripts/package.sh)" ./scripts/package.sh --linux-only
    fi
    step "packages: Linux .deb and install.sh" with_display ./tests/package/linux-packages-test.sh dist build
fi

step "test suite (ctest -j$test_jobs)" with_display ctest --test-dir build --output-on-failure --timeout 900 -j"$test_jobs"
