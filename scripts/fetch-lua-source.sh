#!/usr/bin/env bash
# Puts Debian's Lua 5.4 sources (with Debian's patches) into .deps/lua5.4, where CMake compiles
# them into the plug-in with hidden symbols. Debian's static archive is not position-independent,
# so it cannot go into a shared object (and there is none for Windows).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/.deps/lua5.4"
[ -f "$dest/src/lapi.c" ] && exit 0

"$root/scripts/apt-source.sh" lua5.4 "$dest"
[ -f "$dest/src/lapi.c" ] || { echo "Lua sources not found after apt-get source" >&2; exit 1; }
echo "Lua sources in $dest"
