#!/usr/bin/env bash
# The Linux packages made by scripts/package.sh: the .deb's contents and declared dependencies,
# its install and removal in a throw-away root (this machine's own packages are left alone) with
# the installed tool and plug-in at work, and the archive's install.sh in a temporary HOME and
# in throw-away roots: beside the package (refused), after an earlier layout, and a failure in
# its last step that must bring the earlier installation back.
#   tests/package/linux-packages-test.sh [dist folder] [Linux build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dist="$(cd "${1:-$root/dist}" && pwd)"
build="$(cd "${2:-$root/build}" && pwd)"
version="$(sed -n 's/^project(Corvane VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
deb="$dist/corvane_${version}_$(dpkg --print-architecture).deb"
archive="$dist/corvane-$version-linux-x86_64.tar.gz"
testdata="$root/../shared/testdata/multimic"
primary="$testdata/Lab41-SRI-VOiCES-rm1-none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav"
target="$testdata/Lab41-SRI-VOiCES-rm1-tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav"

work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"

source "$root/scripts/checks.sh"

with_display() {
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then xvfb-run -a "$@"; else "$@"; fi
}

# The tool aligns one real pair, and the framework's hosting loads the plug-in from the bundle.
tool_and_plugin_work() {
    local tool="$1" bundle="$2" out="$3"
    [ "$("$tool" --version)" = "corvane-align $version" ] || { echo "   $tool --version: $("$tool" --version)"; return 1; }
    mkdir -p "$out"
    "$tool" --quiet --primary "$primary" --target "$target" --out "$out" --report "$out/report.json" \
        || { echo "   the alignment failed"; return 1; }
    [ -s "$out/$(basename "$target" .wav).aligned.wav" ] || return 1
    CORVANE_VST3_MODULE="$bundle" with_display "$build/tests/corvane_plugin_tests" --gtest_filter='PluginModule.*' --gtest_brief=1
}

checksums() { (cd "$dist" && sha256sum --quiet -c SHA256SUMS); }
check "SHA256SUMS matches the packages" checksums

deb_contents() {
    local listing
    listing="$(dpkg-deb -c "$deb" | awk '{ print $NF }')"
    for path in ./usr/lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so ./usr/bin/corvane-align \
                ./usr/share/doc/corvane/README.md ./usr/share/doc/corvane/copyright; do
        grep -qxF "$path" <<<"$listing" || { echo "   missing: $path"; return 1; }
    done
    # The README is the user's, of this version, not the developers' one.
    local readme size
    readme="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/corvane/README.md)"
    size="$(printf '%s' "$readme" | wc -c)"
    echo "   README: $size bytes, '$(head -n 1 <<<"$readme")'"
    [ "$(head -n 1 <<<"$readme")" = "# Corvane $version" ] && [ "$size" -lt 16000 ] || return 1
    # Read whole before grep -q looks: under pipefail, tar killed by grep's early exit would fail it.
    local copyright
    copyright="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/corvane/copyright)"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" || return 1
    local outside
    outside="$(grep -v -e '^\./$' -e '^\./usr/' <<<"$listing" || true)"
    [ -z "$outside" ] || { echo "   outside /usr: $outside"; return 1; }
    [ "$(dpkg-deb -f "$deb" Package)" = corvane ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] \
        && [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ]
}
check "the .deb holds the plug-in, the tool, a user's README and the copyright file under /usr" deb_contents

# Every library the two binaries link comes from a package the .deb depends on, found here
# independently of dpkg-shlibdeps: NEEDED entries, their paths on this machine, their packages.
deb_dependencies() {
    local extracted="$work/deb-files" depends needed missing=""
    dpkg-deb -x "$deb" "$extracted"
    depends="$(dpkg-deb -f "$deb" Depends)"
    echo "   Depends: $depends"
    needed="$( (for f in "$extracted/usr/bin/corvane-align" "$extracted/usr/lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so"; do
                  objdump -p "$f" | awk '$1 == "NEEDED" { print $2 }'
              done
              # opened by the framework when the plug-in's window opens
              echo libX11.so.6 libXext.so.6 | tr ' ' '\n'
             ) | sort -u)"
    local lib path package
    for lib in $needed; do
        path="$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')"
        [ -n "$path" ] || { echo "   $lib not found on this machine"; return 1; }
        package="$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path")"
        package="${package%%:*}"
        sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$package" || missing+=" $package($lib)"
    done
    [ -z "$missing" ] || { echo "   not declared:$missing"; return 1; }
    # and nothing it declares is missing here: apt would install only the package itself
    local plan
    plan="$(apt-get install -s --no-install-recommends "$deb" 2>&1 | grep '^Inst ' || true)"
    [ "$(wc -l <<<"$plan")" -eq 1 ] && grep -q '^Inst corvane ' <<<"$plan" || { echo "   apt plan: $plan"; return 1; }
}
check "the .deb declares the packages of every library it links" deb_dependencies

deb_installs_and_removes() {
    # A throw-away root with its own package database.
    local r="$work/root"
    mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
    : > "$r/var/lib/dpkg/status"
    : > "$r/var/lib/dpkg/available"
    # (its dependencies are this machine's libraries, which that root's database does not list)
    dpkg --root="$r" --force-depends --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    [ "$(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Status}' corvane)" = "install ok installed" ] || return 1
    tool_and_plugin_work "$r/usr/bin/corvane-align" "$r/usr/lib/vst3/Corvane.vst3" "$work/deb-run" || return 1
    install_sh_beside_the_package "$r" || return 1
    dpkg --root="$r" --log=/dev/null --purge corvane >/dev/null || return 1
    local left
    left="$(cd "$r" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')"
    [ -z "$left" ] || { echo "   left after removal: $left"; return 1; }
}

unpacked="$work/archive"
mkdir -p "$unpacked"
tar -C "$unpacked" -xzf "$archive"
installer="$unpacked/corvane-$version-linux-x86_64/install.sh"

tree_of() { (cd "$1" && find . -printf '%p %s %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }

# With the package installed in root r: install.sh --system refuses and changes nothing, and an
# --uninstall whose record names the package's files (an earlier layout) leaves them alone.
install_sh_beside_the_package() {
    local r="$1" before status=0
    before="$(tree_of "$r")"
    DESTDIR="$r" "$installer" --system >/dev/null 2>"$work/beside.txt" || status=$?
    echo "   says: $(cat "$work/beside.txt")"
    [ "$status" -ne 0 ] && grep -q 'package is installed' "$work/beside.txt" && [ "$(tree_of "$r")" = "$before" ] \
        || { echo "   install.sh --system beside the package: exit status $status"; return 1; }
    mkdir -p "$r/usr/local/share/corvane"
    printf 'version=1.0.0\nplugin=%s\ntool=%s\n' "$r/usr/lib/vst3/Corvane.vst3" "$r/usr/bin/corvane-align" \
        > "$r/usr/local/share/corvane/installed"
    DESTDIR="$r" "$installer" --system --uninstall >/dev/null || return 1
    [ ! -e "$r/usr/local/share/corvane" ] || { echo "   the record stayed"; return 1; }
    rmdir "$r/usr/local/share" "$r/usr/local"
    dpkg --root="$r" --verify corvane && [ "$(tree_of "$r")" = "$before" ] \
        || { echo "   --uninstall touched the package's files"; return 1; }
}
check "the .deb installs, its tool and plug-in work, install.sh --system refuses beside it, and it removes cleanly (throw-away root)" deb_installs_and_removes

install_sh_user() {
    local home="$work/home"
    mkdir -p "$home"
    HOME="$home" "$installer" >/dev/null || return 1
    local tool="$home/.local/bin/corvane-align" bundle="$home/.vst3/Corvane.vst3"
    [ -f "$bundle/Contents/x86_64-linux/Corvane.so" ] && [ -x "$tool" ] || return 1
    tool_and_plugin_work "$tool" "$bundle" "$work/home-run" || return 1
    # A second run changes nothing and succeeds.
    local first second
    first="$(tree_of "$home")"
    HOME="$home" "$installer" >/dev/null || return 1
    second="$(tree_of "$home")"
    [ "$first" = "$second" ] || { diff <(echo "$first") <(echo "$second"); return 1; }
}
check "install.sh installs into ~/.vst3 and ~/.local/bin, and again changes nothing" install_sh_user

install_sh_keeps_newer() {
    local home="$work/home" record="$work/home/.local/share/corvane/installed" before status=0
    sed -i 's/^version=.*/version=99.0.0/' "$record"
    before="$(tree_of "$home")"
    HOME="$home" "$installer" 2>"$work/newer.txt" >/dev/null || status=$?
    echo "   says: $(cat "$work/newer.txt")"
    [ "$status" -ne 0 ] && grep -q 'newer' "$work/newer.txt" && [ "$(tree_of "$home")" = "$before" ] || return 1
    HOME="$home" "$installer" --force >/dev/null && grep -qx "version=$version" "$record"
}
check "install.sh refuses to replace a newer version without --force" install_sh_keeps_newer

install_sh_failure_leaves_nothing() {
    # ~/.local/bin is a file: the tool cannot go in after the plug-in could.
    local home="$work/home-blocked" status=0
    mkdir -p "$home/.local"
    : > "$home/.local/bin"
    HOME="$home" "$installer" >/dev/null 2>&1 || status=$?
    local left
    left="$(cd "$home" && find . -mindepth 1 | sort | tr '\n' ' ')"
    echo "   exit status $status, left: $left"
    [ "$status" -ne 0 ] && [ "$left" = "./.local ./.local/bin " ]
}
check "install.sh leaves nothing half-installed when a step fails" install_sh_failure_leaves_nothing

install_sh_system_and_uninstall() {
    local dest="$work/system"
    DESTDIR="$dest" "$installer" --system >/dev/null || return 1
    [ -f "$dest/usr/local/lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so" ] && [ -x "$dest/usr/local/bin/corvane-align" ] \
        && [ ! -e "$dest/usr/lib" ] || return 1
    DESTDIR="$dest" "$installer" --system --uninstall >/dev/null || return 1
    local left
    left="$(cd "$dest" && find . -type f)"
    [ -z "$left" ] || { echo "   left: $left"; return 1; }
}
check "install.sh --system installs into /usr/local/lib/vst3 and /usr/local/bin, and --uninstall removes it" install_sh_system_and_uninstall

install_sh_moves_an_earlier_system_copy() {
    # An earlier --system run put the plug-in into /usr/lib/vst3 (no package there).
    local dest="$work/system-earlier"
    mkdir -p "$dest/usr/lib/vst3" "$dest/usr/local/bin" "$dest/usr/local/share/corvane"
    cp -r "$unpacked/corvane-$version-linux-x86_64/Corvane.vst3" "$dest/usr/lib/vst3/"
    cp "$unpacked/corvane-$version-linux-x86_64/bin/corvane-align" "$dest/usr/local/bin/"
    printf 'version=1.0.0\nplugin=%s\ntool=%s\n' "$dest/usr/lib/vst3/Corvane.vst3" "$dest/usr/local/bin/corvane-align" \
        > "$dest/usr/local/share/corvane/installed"
    DESTDIR="$dest" "$installer" --system >/dev/null || return 1
    local left
    left="$(cd "$dest" && find . -path ./usr/local -prune -o -type f -print)"
    [ -z "$left" ] && [ -f "$dest/usr/local/lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so" ] \
        || { echo "   left outside /usr/local: $left"; return 1; }
}
check "install.sh --system moves an earlier copy out of /usr/lib/vst3" install_sh_moves_an_earlier_system_copy

install_sh_restores_the_earlier_installation() {
    # An earlier version is installed; the last step of the next run (the record's move) fails,
    # after the plug-in and the tool were already replaced: both must come back as they were.
    local home="$work/home-restore" faults="$work/failing-mv" before status=0
    mkdir -p "$home" "$faults"
    HOME="$home" "$installer" >/dev/null || return 1
    printf 'earlier' >> "$home/.local/bin/corvane-align"
    printf 'earlier' >> "$home/.vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so"
    sed -i 's/^version=.*/version=1.0.0/' "$home/.local/share/corvane/installed"
    before="$(tree_of "$home")"
    printf '%s\n' '#!/bin/sh' \
        'case "$1" in *"/installed.corvane-install."*) echo "mv: no space left on device" >&2; exit 1 ;; esac' \
        'exec /bin/mv "$@"' > "$faults/mv"
    chmod 755 "$faults/mv"
    HOME="$home" PATH="$faults:$PATH" "$installer" >/dev/null 2>"$work/restore.txt" || status=$?
    echo "   exit status $status, says: $(tail -n 1 "$work/restore.txt")"
    [ "$status" -ne 0 ] && grep -q 'nothing was changed' "$work/restore.txt" || return 1
    diff <(echo "$before") <(tree_of "$home")
}
check "install.sh brings the earlier installation back when its last step fails" install_sh_restores_the_earlier_installation

report_checks "Linux package tests"
