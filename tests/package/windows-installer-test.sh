#!/usr/bin/env bash
# The Windows installer made by scripts/package.sh, under wine64 in a fresh prefix with no display:
# a silent install puts every file where it belongs and the tool on the user's PATH, the hosted
# plug-in loads from its installed place, an upgrade keeps one entry in Apps & Features, the
# uninstaller takes away exactly what was installed (and keeps a file the user added), a 32-bit
# Windows and a failed step change nothing, and user PATHs of 26, 1,500 and 8,000 characters come
# back exactly after install, upgrade and uninstall (one near Windows' limit is left alone).
#   tests/package/windows-installer-test.sh [dist folder] [Windows build folder]
# The 32-bit refusal is checked with an installer made to take this Windows for 32-bit
# (-DTEST_AS_32BIT): wine here runs 64-bit programs only.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dist="$(cd "${1:-$root/dist}" && pwd)"
winbuild="$(cd "${2:-$root/build-win}" && pwd)"
version="$(sed -n 's/^project(Corvane VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
setup="$dist/corvane-$version-windows-x64-setup.exe"

# A fresh prefix beside the Windows build, every run.
testdir="$winbuild/package-test"
rm -rf "$testdir"
mkdir -p "$testdir"
source "$root/scripts/wine-env.sh" "$testdir"
wine="$CORVANE_WINE"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
c="$WINEPREFIX/drive_c"
progdir="$c/Program Files/Quillmoor/Corvane"
bundle="$c/Program Files/Common Files/VST3/Corvane.vst3"
win_progdir='C:\Program Files\Quillmoor\Corvane'
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane'

source "$root/scripts/checks.sh"

# Runs a Windows program and waits until every process it started has ended.
run() { local status=0; "$wine" "$@" || status=$?; "$wineserver" --wait; return $status; }

# Every file under C: (but the temporary folders and Windows' own), the registry keys an installer
# may write (the user's environment, the list of programs), and every registry line that names
# Corvane or its maker; less the times wine writes into the registry. (Wine itself rewrites its
# font and device keys as programs start. NSIS deletes the temporary copy its uninstaller runs
# from at the next start of Windows, by PendingFileRenameOperations.)
snapshot() {
    "$wineserver" --wait
    (cd "$c" && find . \( -path './users/*/Temp' -o -path './users/*/AppData/Local/Temp' -o -path ./windows \) -prune -o -print | sort)
    for hive in system.reg user.reg; do
        echo "== $hive"
        grep -v '^#time=' "$WINEPREFIX/$hive" | sed 's/^\(\[.*\]\) [0-9]*$/\1/' | awk '
            /^\[/ { keep = ($0 ~ /^\[Environment\]/ || $0 ~ /^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall/) }
            keep || (tolower($0) ~ /corvane|quillmoor/ && $0 !~ /PendingFileRenameOperations/)'
    done
}
user_path() { "$wine" reg query 'HKCU\Environment' /v Path 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p'; }
reg_value() { "$wine" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/.*$1 *REG_[A-Z_]* *//p"; }

# The user has a PATH of their own, which the uninstaller must give back as it was.
"$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\Tools;%USERPROFILE%\bin' /f >/dev/null
before="$testdir/before.txt"
snapshot > "$before"

refuses_32bit() {
    local out="$testdir/as32" status=0 log
    DIST="$out" NSIS_DEFINES="-DTEST_AS_32BIT" "$root/scripts/package.sh" --windows-only >/dev/null
    log="$(run "$out/corvane-$version-windows-x64-setup.exe" /S)" || status=$?
    echo "   says: $log"
    [ "$status" -eq 3 ] && grep -q 'needs 64-bit Windows' <<<"$log" \
        && diff <(snapshot) "$before" >/dev/null
}
check "refuses a 32-bit Windows with a message, installing nothing" refuses_32bit

failed_step_changes_nothing() {
    # The VST3 folder is a file: the plug-in cannot be copied, after the tool already was.
    mkdir -p "$c/Program Files/Common Files"
    : > "$c/Program Files/Common Files/VST3"
    local status=0 log
    snapshot > "$testdir/blocked.txt"
    log="$(run "$setup" /S)" || status=$?
    echo "   says: $log (exit status $status)"
    local same=0
    diff <(snapshot) "$testdir/blocked.txt" || same=1
    rm "$c/Program Files/Common Files/VST3"
    [ "$status" -ne 0 ] && [ "$same" -eq 0 ] && grep -q 'Installation failed' <<<"$log"
}
check "a step that fails leaves nothing half-installed" failed_step_changes_nothing

installs_silently() {
    local log
    log="$(run "$setup" /S)" || return 1
    echo "   says: $log"
    [ -f "$bundle/Contents/x86_64-win/Corvane.vst3" ] && [ -f "$progdir/corvane-align.exe" ] \
        && [ -f "$progdir/README.txt" ] && [ -f "$progdir/uninstall.exe" ] \
        && cmp "$bundle/Contents/x86_64-win/Corvane.vst3" "$winbuild/targets/vst3/Corvane_artefacts/Release/VST3/Corvane.vst3/Contents/x86_64-win/Corvane.vst3"
}
check "the silent install puts the bundle, the tool, the README and the uninstaller in place" installs_silently

registered() {
    local size
    size="$(reg_value EstimatedSize)"
    echo "   Publisher '$(reg_value Publisher)', DisplayVersion '$(reg_value DisplayVersion)', EstimatedSize $size, UninstallString $(reg_value UninstallString)"
    [ "$(reg_value Publisher)" = "Quillmoor" ] && [ "$(reg_value DisplayVersion)" = "$version" ] \
        && [ $((size)) -gt 1000 ] && [ "$(reg_value UninstallString)" = "\"$win_progdir\\uninstall.exe\"" ] \
        && [ "$(reg_value QuietUninstallString)" = "\"$win_progdir\\uninstall.exe\" /S" ]
}
check "Apps & Features lists it: publisher, version, size, uninstaller" registered

on_path() {
    local out
    echo "   user PATH: $(user_path)"
    # A new command window, started in another folder, finds the tool by name.
    out="$(cd "$testdir" && "$wine" cmd /c 'cd /d C:\ && corvane-align --version' | tr -d '\r')"
    echo "   corvane-align --version: $out"
    [ "$out" = "corvane-align $version" ]
}
check "corvane-align --version runs from a new shell through PATH" on_path

# What Explorer's properties show: the version information of the module, the tool and the installer.
version_information() {
    local f field expected value
    for f in "$bundle/Contents/x86_64-win/Corvane.vst3" "$progdir/corvane-align.exe" "$setup"; do
        for field in CompanyName:Quillmoor ProductName:Corvane ProductVersion:"$version"; do
            expected="${field#*:}"
            value="$(strings -el "$f" | grep -A1 -x "${field%%:*}" | sed -n 2p)"
            [ "$value" = "$expected" ] || { echo "   $(basename "$f"): ${field%%:*} '$value'"; return 1; }
        done
    done
}
check "the module, the tool and the installer name the maker, product and version" version_information

hosted_from_installed_place() {
    CORVANE_VST3_MODULE='C:\Program Files\Common Files\VST3\Corvane.vst3\Contents\x86_64-win\Corvane.vst3' \
        "$wine" "$winbuild/tests/corvane_plugin_tests.exe" --gtest_filter='PluginModule.*' --gtest_brief=1
}
check "the hosting test loads the plug-in from the installed bundle" hosted_from_installed_place

upgrade_replaces() {
    # A damaged tool must be replaced, and the second install adds no second entry or PATH entry.
    printf 'damaged' >> "$progdir/corvane-align.exe"
    run "$setup" /S >/dev/null || return 1
    local entries paths
    entries="$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' | tr -d '\r' | grep -ci 'corvane' || true)"
    paths="$(user_path | tr ';' '\n' | grep -cixF "$win_progdir" || true)"
    echo "   uninstall entries: $entries, PATH entries: $paths"
    cmp "$progdir/corvane-align.exe" "$winbuild/tools/corvane-align/corvane-align.exe" \
        && [ "$entries" -eq 1 ] && [ "$paths" -eq 1 ] && ! ls "$progdir" | grep -q corvane-old
}
check "an upgrade replaces the files and keeps one uninstall entry" upgrade_replaces

uninstalls_cleanly() {
    echo "my notes" > "$progdir/notes.txt"
    local log
    log="$(run "$progdir/uninstall.exe" /S)" || return 1
    echo "   says: $log"
    local kept
    kept="$(ls -A "$progdir")"
    rm -f "$progdir/notes.txt"
    rmdir "$progdir" "$c/Program Files/Quillmoor"
    echo "   left in the program folder: $kept"
    [ "$kept" = "notes.txt" ] && grep -q 'was kept' <<<"$log" \
        && diff <(snapshot) "$before"
}
check "the uninstaller removes what it made and nothing else, and says it kept the user's file" uninstalls_cleanly

# Long user PATHs (NSIS strings hold 1024 characters; Windows allows 32,767 with the terminator),
# written through a .reg file: reg.exe's command line is too short for the longest.
set_user_path() {
    local file="$testdir/path.reg" value="${1//\\/\\\\}"
    { printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Environment]\r\n'
      printf '"Path"="%s"\r\n' "$value"; } | iconv -f UTF-8 -t UTF-16 > "$file"
    "$wine" regedit /S 'Z:'"${file//\//\\}"
    "$wineserver" --wait
}
# The user's PATH exactly, of either type (reg.exe prints letters beyond ASCII in the console's
# code page; regedit exports UTF-16, an expandable string as hex(2) bytes).
user_path_exact() {
    local file="$testdir/exported.reg" entry
    rm -f "$file"
    "$wine" regedit /E 'Z:'"${file//\//\\}" 'HKEY_CURRENT_USER\Environment'
    "$wineserver" --wait
    entry="$(iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r' | awk '/^"Path"=/ { p = 1 } p { print; if ($0 !~ /\\$/) exit }')"
    case "$entry" in
        '"Path"="'*) sed -n 's/^"Path"="\(.*\)"$/\1/p' <<<"$entry" | sed 's/\\\(.\)/\1/g' ;;
        '"Path"=hex(2):'*) printf '%s' "${entry#*:}" | tr -d '\\ \n,' | sed 's/\(0000\)*$//' | xxd -r -p | iconv -f UTF-16LE -t UTF-8 ;;
    esac
}
# A PATH of exactly n characters: entries in mixed case, a variable, an empty entry, letters
# beyond ASCII, and a separator at the end.
long_path() {
    local n="$1" value='C:\Tools;%USERPROFILE%\bin;;D:\Größe\Ünits' i=0
    while [ "${#value}" -lt "$((n - 1))" ]; do
        value+=";C:\Program Files\Vendor $i\Bin"
        i=$((i + 1))
    done
    value="${value:0:$((n - 1))};"
    printf '%s' "$value"
}
survives_install_upgrade_uninstall() {
    local n="$1" original after
    original="$(long_path "$n")"
    set_user_path "$original"
    after="$(user_path_exact)"
    [ "$after" = "$original" ] || { echo "   the test could not set a PATH of $n characters (read back ${#after})"; return 1; }
    run "$setup" /S >/dev/null || return 1
    after="$(user_path_exact)"
    [ "$after" = "$original;$win_progdir" ] || { echo "   after install: ${#after} characters, not ${#original} + the folder"; return 1; }
    run "$setup" /S >/dev/null || return 1
    after="$(user_path_exact)"
    [ "$after" = "$original;$win_progdir" ] || { echo "   after the upgrade: ${#after} characters"; return 1; }
    run "$progdir/uninstall.exe" /S >/dev/null || return 1
    after="$(user_path_exact)"
    echo "   $n characters, back to ${#after} after uninstall"
    [ "$after" = "$original" ]
}
for n in 1500 8000; do
    check "a user PATH of $n characters survives install, upgrade and uninstall exactly" survives_install_upgrade_uninstall "$n"
done

refuses_to_overfill_path() {
    local original after log
    original="$(long_path 32760)"
    set_user_path "$original"
    log="$(run "$setup" /S)" || return 1
    echo "   says: $log"
    after="$(user_path_exact)"
    [ "$after" = "$original" ] && grep -q 'longer than Windows allows' <<<"$log" || return 1
    run "$progdir/uninstall.exe" /S >/dev/null || return 1
    [ "$(user_path_exact)" = "$original" ]
}
check "a PATH near Windows' limit is left as it was, and the installer says why" refuses_to_overfill_path

keeps_the_users_own_entry() {
    # The folder is on the PATH already, in other letter case and with a trailing backslash: the
    # installer adds nothing, and the uninstaller leaves the user's entry.
    local original='D:\Bin;c:\program files\quillmoor\corvane\;E:\Tools'
    set_user_path "$original"
    run "$setup" /S >/dev/null || return 1
    [ "$(user_path_exact)" = "$original" ] && [ "$(reg_value AddedToPath)" = "0x0" ] || return 1
    run "$progdir/uninstall.exe" /S >/dev/null || return 1
    [ "$(user_path_exact)" = "$original" ]
}
check "a PATH that already holds the folder (any case) is left exactly as it was" keeps_the_users_own_entry

report_checks "Windows installer tests"
