#!/usr/bin/env bash
# bench_analysis_speed of the Linux build and of the Windows build under wine, one after the
# other on this machine, and the ratio of their speeds per mode (Windows / Linux; wine adds little
# to pure computation, so a ratio well below 1 points at a slow code path of that compiler).
#   scripts/bench-windows.sh [seconds] [Linux build, default build] [Windows build, default build-win]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
linux="$(cd "${2:-$root/build}" && pwd)"
windows="$(cd "${3:-$root/build-win}" && pwd)"
source "$root/scripts/wine-env.sh" "$windows"
cd "$root"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$linux/bench/bench_analysis_speed" "$seconds" | tee "$out/linux.txt" || true
"$CORVANE_WINE" "$windows/bench/bench_analysis_speed.exe" "$seconds" | tr -d '\r' | tee "$out/windows.txt" || true

factor() { sed -n "s|^analysis/realtime_factor/mode=$1,.*: \([0-9.]*\) x.*|\1|p" "$2"; }
for mode in dynamic_time time_phase; do
    l="$(factor "$mode" "$out/linux.txt")"
    w="$(factor "$mode" "$out/windows.txt")"
    if [ -n "$l" ] && [ -n "$w" ]; then
        awk -v m="$mode" -v l="$l" -v w="$w" 'BEGIN { printf "windows_over_linux/%s: %.2f (Windows %.1f x, Linux %.1f x real time)\n", m, w / l, w, l }'
    else
        echo "windows_over_linux/$mode: no figure"
    fi
done
