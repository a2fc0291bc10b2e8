#!/usr/bin/env bash
# Installs Corvane @VERSION@ from this folder:
#   ./install.sh              for you: ~/.vst3/Corvane.vst3 and ~/.local/bin/corvane-align
#   ./install.sh --system     for everyone (as root): /usr/local/lib/vst3 and /usr/local/bin
#   ./install.sh --force      also over a newer installed version
#   ./install.sh --uninstall  removes what an earlier run installed (with --system: the system copy)
# /usr/lib/vst3 and /usr/bin belong to the corvane package (.deb): --system refuses while that
# package is installed, and never writes or deletes a file the package owns.
# A record of what was installed is kept in ~/.local/share/corvane/installed (with --system:
# /usr/local/share/corvane/installed). Every file is copied beside its place first and moved into
# place at the end, so a failure leaves the earlier installation as it was. DESTDIR, when set, is
# put in front of every path (for packagers and tests), and its package database is asked.
set -euo pipefail
version="@VERSION@"
here="$(cd "$(dirname "$0")" && pwd)"

system=0 force=0 uninstall=0
for arg in "$@"; do
    case "$arg" in
        --system) system=1 ;;
        --force) force=1 ;;
        --uninstall) uninstall=1 ;;
        -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "install.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
    esac
done

if [ "$system" = 1 ]; then
    vst3_dir="${DESTDIR:-}/usr/local/lib/vst3"
    bin_dir="${DESTDIR:-}/usr/local/bin"
    record_dir="${DESTDIR:-}/usr/local/share/corvane"
else
    [ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 2; }
    vst3_dir="${DESTDIR:-}$HOME/.vst3"
    bin_dir="${DESTDIR:-}$HOME/.local/bin"
    record_dir="${DESTDIR:-}$HOME/.local/share/corvane"
fi
record="$record_dir/installed"
plugin="$vst3_dir/Corvane.vst3"
tool="$bin_dir/corvane-align"

# dpkg's view of the root that is installed into.
dpkg_query() {
    command -v dpkg-query >/dev/null || return 1
    if [ -n "${DESTDIR:-}" ]; then
        [ -d "$DESTDIR/var/lib/dpkg" ] || return 1
        dpkg-query --admindir="$DESTDIR/var/lib/dpkg" "$@"
    else
        dpkg-query "$@"
    fi
}
package_installed() { [ "$(dpkg_query -W -f='${Status}' corvane 2>/dev/null)" = "install ok installed" ]; }
# Whether a path (with DESTDIR in front) is a file of an installed package.
package_owns() { dpkg_query -S "${1#"${DESTDIR:-}"}" >/dev/null 2>&1; }

# A file an earlier run recorded, unless a package owns it (earlier versions put --system copies
# into /usr/lib/vst3, where the package's own files are).
recorded() {
    local path
    [ -f "$record" ] || return 0
    path="$(sed -n "s/^$1=//p" "$record")"
    [ -n "$path" ] && [ -e "$path" ] && ! package_owns "$path" && printf '%s\n' "$path"
    return 0
}

installed_version() {
    if [ -f "$record" ]; then
        sed -n 's/^version=//p' "$record"
    elif [ -x "$tool" ]; then
        "$tool" --version 2>/dev/null | sed -n 's/^corvane-align //p'
    fi
}

if [ "$uninstall" = 1 ]; then
    if [ ! -f "$record" ]; then
        echo "install.sh: no installation recorded in $record" >&2
        exit 1
    fi
    old_plugin="$(recorded plugin)" old_tool="$(recorded tool)"
    [ -z "$old_plugin" ] || rm -rf "$old_plugin"
    [ -z "$old_tool" ] || rm -f "$old_tool"
    rm -f "$record"
    rmdir "$record_dir" 2>/dev/null || true
    echo "Corvane removed${old_plugin:+: $old_plugin}${old_tool:+, $old_tool}."
    exit 0
fi

if package_installed; then
    if [ "$system" = 1 ]; then
        echo "install.sh: the corvane package is installed (/usr/lib/vst3/Corvane.vst3, /usr/bin/corvane-align);" \
             "a second system copy would show hosts two Corvane plug-ins. Nothing changed: keep the package," \
             "or remove it first (sudo apt remove corvane)." >&2
        exit 1
    fi
    echo "Note: the corvane package is installed too; hosts will find both copies. Remove one of them" \
         "(sudo apt remove corvane, or ./install.sh --uninstall)."
fi

for f in "$here/Corvane.vst3" "$here/bin/corvane-align"; do
    [ -e "$f" ] || { echo "install.sh: $f is missing: unpack the whole archive" >&2; exit 2; }
done

old="$(installed_version)"
# What an earlier run put somewhere else (an older --system layout) goes once this one is in.
stale=()
for pair in "plugin|$plugin" "tool|$tool"; do
    earlier="$(recorded "${pair%%|*}")"
    [ -z "$earlier" ] || [ "$earlier" = "${pair#*|}" ] || stale+=("$earlier")
done
if [ -n "$old" ] && [ "$force" = 0 ] && [ "$old" != "$version" ] \
   && [ "$(printf '%s\n%s\n' "$old" "$version" | sort -V | tail -n 1)" = "$old" ]; then
    echo "install.sh: Corvane $old is installed, newer than $version; nothing changed (--force installs $version over it)" >&2
    exit 1
fi

# Stage beside the final places (same file system, so the last step is a rename), and undo
# everything of this run when a step fails.
tag=".corvane-install.$$"
staged=() moved=() made_dirs=()
undo() {
    local status=$?
    for pair in "${moved[@]}"; do
        local target="${pair%%|*}" backup="${pair#*|}"
        rm -rf "$target"
        [ -e "$backup" ] && mv "$backup" "$target"
    done
    for s in "${staged[@]}"; do rm -rf "$s"; done
    for d in "${made_dirs[@]}"; do [ -d "$d" ] && find "$d" -depth -type d -empty -delete; done
    echo "install.sh: installation failed; nothing was changed" >&2
    exit "$status"
}
trap undo ERR INT TERM

for d in "$vst3_dir" "$bin_dir" "$record_dir"; do
    # the outermost folder this run makes
    top="$d"
    while [ ! -e "$(dirname "$top")" ]; do top="$(dirname "$top")"; done
    [ -e "$top" ] || made_dirs+=("$top")
    mkdir -p "$d"
done
cp -r "$here/Corvane.vst3" "$vst3_dir/Corvane.vst3$tag"; staged+=("$vst3_dir/Corvane.vst3$tag")
cp "$here/bin/corvane-align" "$bin_dir/corvane-align$tag"; staged+=("$bin_dir/corvane-align$tag")
chmod 755 "$bin_dir/corvane-align$tag"
printf 'version=%s\nplugin=%s\ntool=%s\n' "$version" "$plugin" "$tool" > "$record$tag"; staged+=("$record$tag")

for target in "$plugin" "$tool" "$record"; do
    if [ -e "$target" ]; then
        rm -rf "$target.corvane-old"
        mv "$target" "$target.corvane-old"
    fi
    moved+=("$target|$target.corvane-old")
    mv "$target$tag" "$target"
done
trap - ERR INT TERM
rm -rf "$plugin.corvane-old" "$tool.corvane-old" "$record.corvane-old"
for earlier in "${stale[@]}"; do
    rm -rf "$earlier"
    echo "Removed the earlier copy $earlier."
done

echo "Corvane $version installed: $plugin and $tool."
if [ "$system" = 0 ]; then
    case ":$PATH:" in
        *":$HOME/.local/bin:"*) ;;
        *) echo "Add ~/.local/bin to your PATH to run corvane-align by name." ;;
    esac
fi
