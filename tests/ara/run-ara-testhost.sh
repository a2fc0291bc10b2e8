#!/usr/bin/env bash
# Runs Celemony's ARA TestHost on the built plug-in: every scenario, with the TestHost's own
# signal or with the given audio files. Fails unless it exits 0, its log shows each scenario and
# no ARA or framework assertion. (An unknown -test name runs nothing and still exits 0.)
#   run-ara-testhost.sh <testhost build folder> <Corvane.so inside the bundle> [audio files...]
set -euo pipefail
build="$1"; plugin="$2"; shift 2
here="$(cd "$(dirname "$0")" && pwd)"
builder="$here/../../../shared/tools/build-ara-testhost.sh"

[ -f "$plugin" ] || { echo "no plug-in binary at $plugin" >&2; exit 1; }
testhost="$("$builder" "$build" 2>"$build.log")" || { cat "$build.log" >&2; exit 1; }

scenarios=(PropertyUpdates ContentUpdates ContentReading ModificationCloning Archiving DragAndDrop
           PlaybackRendering EditorView Algorithms AudioFileChunkSaving AudioFileChunkLoading)
args=(-vst3 "$plugin")
for s in "${scenarios[@]}"; do args+=(-test "$s"); done
for f in "$@"; do args+=(-file "$f"); done

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
"$testhost" "${args[@]}" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "ARATestHost exited with $status" >&2
    exit 1
fi
# The log names each scenario by its description.
declare -A described=(
    [PropertyUpdates]="property updates" [ContentUpdates]="content updates"
    [ContentReading]="content reading" [ModificationCloning]="modification cloning"
    [Archiving]="archiving" [DragAndDrop]="drag and drop"
    [PlaybackRendering]="playback rendering" [EditorView]="editor view communication"
    [Algorithms]="processing algorithms" [AudioFileChunkSaving]="ARA audio file saving XML chunks"
    [AudioFileChunkLoading]="ARA audio file loading XML chunks")
missing=0
for s in "${scenarios[@]}"; do
    grep -qF "*** testing ${described[$s]}" "$log" || { echo "scenario $s did not run" >&2; missing=1; }
done
if grep -q "ARA_ASSERT\|JUCE Assertion failure" "$log"; then
    grep "ARA_ASSERT\|JUCE Assertion failure" "$log" | head -n 20 >&2
    exit 1
fi
[ "$missing" -eq 0 ] || exit 1
echo "all ${#scenarios[@]} scenarios ran"
