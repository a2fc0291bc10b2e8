#!/usr/bin/env bash
# Corvane in one command on a fresh Debian 12 machine: installs what is needed, builds and
# installs the plug-in and corvane-align, makes a two-microphone dialogue with a known, drifting
# delay and a polarity flip, aligns it, and prints the measured delay next to the true one.
#   ./scripts/demo.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

step() { printf '\n== %s\n' "$*"; }

step "Installing the packages the build needs"
./scripts/install-deps.sh

step "Building the plug-in and corvane-align (Release, 2 jobs; the first build takes a while)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target Corvane_VST3 corvane-align corvane-make-example

step "Installing"
cmake --install build
align="$HOME/.local/bin/corvane-align"
echo "Plug-in:       $HOME/.vst3/Corvane.vst3"
echo "corvane-align: $align"

work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")"

step "Making the example in $work"
# Two talkers, synthesised here: nothing is downloaded.
espeak-ng -v en-us -s 150 -w "$work/line1.wav" "Did you hear that? Somebody is walking around upstairs."
espeak-ng -v en-us+f3 -s 145 -w "$work/line2.wav" "It is only the wind. This old house makes noises every night."
espeak-ng -v en-us -s 150 -w "$work/line3.wav" "The wind does not climb stairs, and it does not close doors."
espeak-ng -v en-us+f3 -s 145 -w "$work/line4.wav" "Fine. Take the torch, and I will follow you."
build/tools/make-example/corvane-make-example generate "$work" "$work"/line{1,2,3,4}.wav

step "Aligning the boom to the lavalier"
echo "\$ corvane-align --primary lavalier.wav --target boom.wav --report report.json"
status=0
(cd "$work" && "$align" --primary lavalier.wav --target boom.wav --report report.json) || status=$?

step "Measured against the truth"
build/tools/make-example/corvane-make-example check "$work/report.json" "$work/speech.txt" || status=1

echo
echo "Listen to $work/lavalier.wav together with boom.wav (before) and boom.aligned.wav (after);"
echo "report.json holds the whole delay curve."
exit "$status"
