#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (run as root),
# then fetches the Lua sources that are compiled into the plug-in.
#   scripts/install-deps.sh             for the Linux build
#   scripts/install-deps.sh --windows   also the mingw-w64 cross compiler, wine64 and NSIS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(cmake make g++ pkg-config juce-modules-source liblua5.4-dev
          libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxtst-dev libfreetype-dev
          libasound2-dev libpng-dev libjpeg-dev zlib1g-dev libflac-dev
          libgtest-dev googletest xvfb xauth dpkg-dev   # dpkg-dev: dpkg-shlibdeps, for the .deb
          fontconfig-config fonts-dejavu-core   # the font list and a typeface for text in the graph images
          espeak-ng    # the demo's speech
          ardour       # a real host for the tests: its headless session and export tools
          chromium     # headless, for the test that opens the --html report in a browser
          clang libfuzzer-14-dev   # the fuzz targets (scripts/fuzz.sh)
          slurm-wlm munge)   # a one-machine batch cluster for the day's array-job test (scripts/slurm-day.sh)
if [ "${1:-}" = "--windows" ]; then
    packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
               nsis zip)   # the Windows installer and zip (scripts/package.sh)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_if_needed apt-get update
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

"$here/fetch-lua-source.sh"
