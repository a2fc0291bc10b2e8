#!/usr/bin/env bash
# Puts the Debian 12 source of one package (with Debian's patches applied) into a folder:
#   scripts/apt-source.sh <source package> <destination folder>
# A private sources list keeps the system's apt settings as they are. The destination appears
# only once the source is complete.
set -euo pipefail
package="$1"
dest="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$work/lists" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source -qq "$package" >/dev/null)

src="$(find "$work" -mindepth 1 -maxdepth 1 -type d ! -name lists | head -n 1)"
[ -n "$src" ] || { echo "apt-get source $package gave no source folder" >&2; exit 1; }
mkdir -p "$(dirname "$dest")"
rm -rf "$dest.tmp" && cp -r "$src" "$dest.tmp" && rm -rf "$dest" && mv "$dest.tmp" "$dest"
