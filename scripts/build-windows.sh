#!/usr/bin/env bash
# Cross-compiles Corvane for Windows x86-64 with Debian's mingw-w64 into build-win/ (or the folder
# given as the first argument): the plug-in (Corvane.vst3, Windows bundle layout), corvane-align.exe,
# the analysis and session test runners, the plug-in hosting test, the window's screenshots,
# bench_analysis_speed.exe and the installer's PATH helper (path-entry.exe).
# Installs the cross compiler and wine64 first, and builds libpng, libjpeg and libFLAC for Windows
# from Debian's sources once (.deps/mingw-w64).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-win}"
jobs="${JOBS:-2}"

./scripts/install-deps.sh --windows
JOBS="$jobs" ./scripts/build-windows-deps.sh

if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
juce_dir="$(dirname "$(find /usr/lib -path '*/cmake/JUCE-*/JUCEConfig.cmake' | head -n 1)")"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
      -DCORVANE_WINDOWS_DEPS="$root/.deps/mingw-w64" -DJUCE_DIR="$juce_dir" \
      -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
cmake --build "$build" -j"$jobs" --target Corvane_VST3 corvane-align corvane_analysis_tests corvane_session_tests \
      corvane_plugin_tests corvane_editor_screenshots corvane-make-state-golden bench_analysis_speed path-entry
echo "Windows build in $build"
