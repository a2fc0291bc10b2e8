#!/usr/bin/env bash
# bench_analysis_speed of the Linux build and of the Windows build under wine, alternately on this
# machine, and the ratio of their speeds per mode (Windows / Linux). Wine adds little to pure
# computation, so a ratio well below 1 points at a slow code path of that compiler. Processor time
# on a shared machine varies from run to run, so each build runs several times and its best run
# counts.
#   scripts/bench-windows.sh [rounds, default 3] [seconds, default 60] [Linux build] [Windows build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
seconds="${2:-60}"
linux="$(cd "${3:-$root/build}" && pwd)"
windows="$(cd "${4:-$root/build-win}" && pwd)"
source "$root/scripts/wine-env.sh" "$windows"
cd "$root"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for round in $(seq "$rounds"); do
    echo "round $round of $rounds"
    "$linux/bench/bench_analysis_speed" "$seconds" >>"$out/linux.txt" || true
    "$CORVANE_WINE" "$windows/bench/bench_analysis_speed.exe" "$seconds" | tr -d '\r' >>"$out/windows.txt" || true
done

# the best real-time factor of a mode in a file
best() { sed -n "s|^analysis/realtime_factor/mode=$1,.*: \([0-9.]*\) x.*|\1|p" "$2" | sort -g | tail -n 1; }
peak() { sed -n "s|^analysis/peak_memory/mode=$1,.*: \([0-9.]*\) MiB.*|\1|p" "$2" | sort -g | tail -n 1; }
for mode in dynamic_time time_phase; do
    l="$(best "$mode" "$out/linux.txt")"
    w="$(best "$mode" "$out/windows.txt")"
    if [ -n "$l" ] && [ -n "$w" ]; then
        awk -v m="$mode" -v l="$l" -v w="$w" -v lp="$(peak "$mode" "$out/linux.txt")" -v wp="$(peak "$mode" "$out/windows.txt")" \
            'BEGIN { printf "windows_over_linux/%s: %.2f (best of the runs: Windows %.1f x, Linux %.1f x real time; peak memory Windows %s MiB, Linux %s MiB)\n", m, w / l, w, l, wp, lp }'
    else
        echo "windows_over_linux/$mode: no figure"
    fi
done
