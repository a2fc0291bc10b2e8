#!/usr/bin/env bash
# Puts Debian's Lua 5.4 sources (with Debian's patches) into .deps/lua5.4, where CMake compiles
# them into the plug-in with hidden symbols. Debian's static archive is not position-independent,
# so it cannot go into a shared object. A private sources list keeps the system's apt settings as
# they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/.deps/lua5.4"
[ -f "$dest/src/lapi.c" ] && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$work/lists" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source -qq lua5.4 >/dev/null)

src="$(find "$work" -maxdepth 1 -type d -name 'lua5.4-*' | head -n 1)"
[ -f "$src/src/lapi.c" ] || { echo "Lua sources not found after apt-get source" >&2; exit 1; }
mkdir -p "$root/.deps"
rm -rf "$dest.tmp" && cp -r "$src" "$dest.tmp" && mv "$dest.tmp" "$dest"
echo "Lua sources in $dest"
