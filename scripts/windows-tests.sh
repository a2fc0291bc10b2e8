#!/usr/bin/env bash
# Runs the Windows build (scripts/build-windows.sh) under wine64 with no display: the analysis,
# session and hosted plug-in test runners, pictures of the window, a look at what the Windows
# modules export and import, and the state blob the Windows build writes against the one the
# Linux build restores.
#   scripts/windows-tests.sh [Windows build folder, default build-win]
# The aligner is compared with the Linux build's by the ctest suite (corvane_windows_tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-win}" && pwd)"
source "$root/scripts/wine-env.sh" "$build"
cd "$root"

source "$root/scripts/checks.sh"

# A program that crashes under wine waits in wine's debugger for ever: every program here runs
# under a time limit, so a crash fails its check instead of holding the whole run.
wine_limited() { timeout -k 10 "${WINE_TIMEOUT:-900}" "$CORVANE_WINE" "$@"; }

for runner in corvane_analysis_tests corvane_session_tests corvane_plugin_tests; do
    check "$runner.exe under wine" wine_limited "$build/tests/$runner.exe" --gtest_brief=1
done

# The window in every state a user meets, drawn by the Windows build: look at build-win/screenshots.
check "the window draws in every state (screenshots in $build/screenshots)" \
    wine_limited "$build/tests/corvane_editor_screenshots.exe" "Z:$build/screenshots"

# Only the three VST3 entry points are exported (nothing of Lua), and only system DLLs are
# needed: the compiler's runtime is linked in.
module="$build/targets/vst3/Corvane_artefacts/Release/VST3/Corvane.vst3/Contents/x86_64-win/Corvane.vst3"
exports_and_imports() {
    local binary="$1" table
    table="$(x86_64-w64-mingw32-objdump -p "$binary")"
    local exported
    exported="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | awk 'NR > 1 && NF { print $NF }' | sort | tr '\n' ' ')"
    if [ "$binary" = "$module" ] && [ "$exported" != "ExitDll GetPluginFactory InitDll " ]; then
        echo "   exports: $exported"
        return 1
    fi
    local foreign
    foreign="$(grep 'DLL Name:' <<<"$table" | grep -Eiv 'DLL Name: (advapi32|comdlg32|dxgi|gdi32|imm32|kernel32|msvcrt|ole32|oleaut32|shell32|shlwapi|user32|version|wininet|winmm|ws2_32|wsock32)\.dll' || true)"
    if [ -n "$foreign" ]; then
        echo "   needs DLLs a Windows machine lacks: $foreign"
        return 1
    fi
}
check "Corvane.vst3 exports its entry points only and needs system DLLs only" exports_and_imports "$module"
check "corvane-align.exe needs system DLLs only" exports_and_imports "$build/tools/corvane-align/corvane-align.exe"

# The state format is shared: the Windows build writes the very bytes of the golden state that
# both builds' tests restore (the current writer's: the details section, its figures' second version).
same_state() {
    local written
    written="$(mktemp)"
    wine_limited "$build/tools/make-state-golden/corvane-make-state-golden.exe" "Z:$written" \
        && cmp "$written" "$root/tests/data/state-v1-applied-figures.bin"
    local status=$?
    rm -f "$written"
    return $status
}
check "the Windows build writes the state the Linux build restores" same_state

report_checks "Windows tests"
