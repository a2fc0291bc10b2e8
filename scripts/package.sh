#!/usr/bin/env bash
# Makes the release files from the Release builds, into dist/ (nothing is compiled here):
#   corvane-<version>-windows-x64-setup.exe   the Windows installer (NSIS)
#   corvane-<version>-windows-x64.zip         the same files, for installing by hand
#   corvane-<version>-linux-x86_64.tar.gz     Corvane.vst3, corvane-align and install.sh
#   corvane_<version>_amd64.deb               the Debian package (CPack), into /usr
#   SHA256SUMS
# The Linux files come from build/ (cmake --build build), the Windows files from build-win/
# (scripts/build-windows.sh). Options:
#   --linux-only          without the Windows files
#   --windows-only        without the Linux files
#   BUILD=, WINDOWS_BUILD=, DIST=   other folders
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="$(realpath -m "${BUILD:-build}")"
winbuild="$(realpath -m "${WINDOWS_BUILD:-build-win}")"
dist="$(realpath -m "${DIST:-dist}")"
windows=1 linux=1
case "${1:-}" in
    --linux-only) windows=0 ;;
    --windows-only) linux=0 ;;
    "") ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
esac

fail() { echo "package.sh: $*" >&2; exit 1; }

version="$(sed -n 's/^project(Corvane VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt"

bundle_rel="targets/vst3/Corvane_artefacts/Release/VST3/Corvane.vst3"
linux_bundle="$build/$bundle_rel"
linux_align="$build/tools/corvane-align/corvane-align"
win_bundle="$winbuild/$bundle_rel"
win_align="$winbuild/tools/corvane-align/corvane-align.exe"
win_path_entry="$winbuild/packaging/windows/path-entry.exe"

if [ "$linux" = 1 ]; then
    [ -f "$linux_bundle/Contents/x86_64-linux/Corvane.so" ] || fail "no Linux plug-in in $build: build it first (cmake --build $build)"
    [ -x "$linux_align" ] || fail "no corvane-align in $build"
    # A build of another version (an old build folder) is not packaged under this one's name.
    [ "$("$linux_align" --version)" = "corvane-align $version" ] \
        || fail "$linux_align is not version $version: $("$linux_align" --version)"
fi
if [ "$windows" = 1 ]; then
    [ -f "$win_bundle/Contents/x86_64-win/Corvane.vst3" ] && [ -f "$win_align" ] && [ -f "$win_path_entry" ] \
        || fail "no Windows build in $winbuild: run scripts/build-windows.sh (or use --linux-only)"
    command -v makensis >/dev/null || fail "makensis is missing: scripts/install-deps.sh --windows installs it"
fi
for tool in zip cpack dpkg-shlibdeps sha256sum; do
    command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps.sh installs it"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$dist"
# The user's README (the project's README.md is the developers').
sed "s/@VERSION@/$version/g" packaging/README.md > "$work/README.md"
made=()

if [ "$windows" = 1 ]; then
    name="corvane-$version-windows-x64"
    stage="$work/$name"
    mkdir -p "$stage"
    cp -r "$win_bundle" "$stage/Corvane.vst3"
    cp "$win_align" "$stage/corvane-align.exe"
    # The installer's own helper for the user's PATH, packed into it and not installed.
    cp "$win_path_entry" "$stage/path-entry.exe"
    # The README as text with Windows line ends, for Notepad.
    sed 's/$/\r/' "$work/README.md" > "$stage/README.txt"

    # The installer's file lists, made from what is staged: each file has its place, the
    # earlier installation's copy is set aside first and comes back if a later step fails.
    nsh_path() { printf '%s' "$1" | tr '/' '\\'; }
    {
        (cd "$stage" && find README.txt corvane-align.exe Corvane.vst3 -type f | sort) | while read -r rel; do
            if [[ "$rel" == Corvane.vst3/* ]]; then dest="\$vst3Dir\\$(nsh_path "$rel")"; else dest="\$INSTDIR\\$(nsh_path "$rel")"; fi
            echo "$dest"
        done
    } > "$work/destinations"
    {
        i=0
        paste -d'|' <(cd "$stage" && find README.txt corvane-align.exe Corvane.vst3 -type f | sort) "$work/destinations" \
        | while IFS='|' read -r rel dest; do
            i=$((i + 1))
            cat <<EOF
StrCpy \$0 $i
StrCpy \$1 "$dest"
\${GetParent} "\$1" \$2
ClearErrors
CreateDirectory "\$2"
\${If} \${FileExists} "\$1"
    Delete "\$1.corvane-old"
    Rename "\$1" "\$1.corvane-old"
\${EndIf}
\${IfNot} \${Errors}
    CopyFiles /SILENT "\$PLUGINSDIR\\stage\\$(nsh_path "$rel")" "\$1"
\${EndIf}
\${If} \${Errors}
\${OrIfNot} \${FileExists} "\$1"
    Push "\$1 could not be written"
    Call Rollback
\${EndIf}
EOF
        done
    } > "$stage/install-files.nsh"
    {
        echo 'StrCpy $3 $0'
        i=0
        while read -r dest; do
            i=$((i + 1))
            cat <<EOF
\${If} \$3 >= $i
    Delete "$dest"
    \${If} \${FileExists} "$dest.corvane-old"
        Rename "$dest.corvane-old" "$dest"
    \${EndIf}
\${EndIf}
EOF
        done < "$work/destinations"
    } > "$stage/rollback-files.nsh"
    while read -r dest; do echo "Delete \"$dest.corvane-old\""; done < "$work/destinations" > "$stage/commit-files.nsh"
    # Folders deepest first; RMDir leaves a folder that holds anything else.
    dirs() {
        (cd "$stage" && find Corvane.vst3 -type d | sort -r) | while read -r rel; do
            echo "RMDir \"\$vst3Dir\\$(nsh_path "$rel")\""
        done
    }
    { while read -r dest; do echo "Delete \"$dest\""; done < "$work/destinations"; dirs; echo 'RMDir "$vst3Dir"'; } \
        > "$stage/uninstall-files.nsh"
    dirs >> "$stage/rollback-files.nsh"
    { echo 'RMDir "$vst3Dir"'; echo 'RMDir "$INSTDIR"'; } >> "$stage/rollback-files.nsh"

    makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$dist/$name-setup.exe" \
        ${NSIS_DEFINES:-} packaging/windows/corvane.nsi
    made+=("$name-setup.exe")

    rm -f "$dist/$name.zip"
    (cd "$stage" && mkdir "$work/zip" && mv "$stage" "$work/zip/$name" \
        && cd "$work/zip" && zip -q -r -X "$dist/$name.zip" "$name" -x '*.nsh' '*/path-entry.exe')
    made+=("$name.zip")
fi

if [ "$linux" = 1 ]; then
# Linux: the archive with its install script.
name="corvane-$version-linux-x86_64"
stage="$work/$name"
mkdir -p "$stage/bin"
cp -r "$linux_bundle" "$stage/Corvane.vst3"
cp "$linux_align" "$stage/bin/corvane-align"
cp "$work/README.md" "$stage/README.md"
sed "s/@VERSION@/$version/" packaging/linux/install.sh > "$stage/install.sh"
chmod 755 "$stage/install.sh" "$stage/bin/corvane-align"
tar -C "$work" --owner=0 --group=0 --sort=name -czf "$dist/$name.tar.gz" "$name"
made+=("$name.tar.gz")

# Linux: the Debian package, whose dependencies dpkg-shlibdeps reads from the binaries.
cmake -S packaging/deb -B "$work/deb" -DCORVANE_VERSION="$version" -DCORVANE_VST3_BUNDLE="$linux_bundle" \
      -DCORVANE_ALIGN="$linux_align" -DCORVANE_README="$work/README.md" >"$work/deb.log" 2>&1 \
    && (cd "$work/deb" && cpack -G DEB >>"$work/deb.log" 2>&1) \
    || { cat "$work/deb.log" >&2; fail "the Debian package could not be made"; }
deb="$(cd "$work/deb" && ls corvane_*.deb)"
cp "$work/deb/$deb" "$dist/$deb"
made+=("$deb")
fi

(cd "$dist" && sha256sum "${made[@]}" > SHA256SUMS)
echo "Packages of Corvane $version in $dist:"
(cd "$dist" && ls -l "${made[@]}" SHA256SUMS)
