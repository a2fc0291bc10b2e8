# Sourced by the scripts that run Windows programs: a wine prefix of the project's own, beside the
# Windows build (never under the temporary folder, which the framework's file code walks through
# wine's Z: drive), with no display and no prompts to install Mono or Gecko. Sets CORVANE_WINE.
#   source scripts/wine-env.sh <Windows build folder>
# Debian's wine64 package keeps its programs in /usr/lib/wine (the wrappers in /usr/bin come with
# the separate 'wine' package).
CORVANE_WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export CORVANE_WINE
export WINEPREFIX="$(cd "$1" && pwd)/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine converts file names and arguments between the host and Windows' wide strings through the
# locale; the C locale would turn every non-ASCII letter into garbage.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.ready" ]; then
    "$CORVANE_WINE" wineboot --init >/dev/null 2>&1
    # Windows' "null" graphics driver: windows exist, nothing is drawn, no X server is needed.
    "$CORVANE_WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    "$wineserver" --wait
    touch "$WINEPREFIX/.ready"
fi
