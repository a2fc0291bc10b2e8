#!/usr/bin/env bash
# A shooting day on a Slurm cluster: one array task per shard of the day, then one report and
# page for the whole day.
#   scripts/slurm-day.sh DAY OUT PRIMARY_TRACK SHARDS [corvane-align options...]
# Each task runs `corvane-align --day DAY --primary-track PRIMARY_TRACK --out OUT
# --shard $SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT` with the options given, its report in
# OUT/shards/K.json and its exit status in OUT/shards/K.status. When every task has ended
# (sbatch --wait), the shards' reports are merged into OUT/day.json and OUT/day.html; a shard
# without a report is named. The aligner is `corvane-align` on PATH, or $CORVANE_ALIGN.
# Exit status: 0 when every task and the merge succeeded, else the first failure's.
set -euo pipefail
if [ "$#" -lt 4 ]; then
    echo "usage: $0 DAY OUT PRIMARY_TRACK SHARDS [corvane-align options...]" >&2
    exit 2
fi
day="$1" out="$2" track="$3" shards="$4"
shift 4
case "$shards" in ''|*[!0-9]*|0) echo "$0: SHARDS must be a whole number above 0, not '$shards'" >&2; exit 2 ;; esac
align="${CORVANE_ALIGN:-$(command -v corvane-align || true)}"
[ -x "$align" ] || { echo "$0: corvane-align not found; put it on PATH or set CORVANE_ALIGN" >&2; exit 2; }

mkdir -p "$out/shards"
out="$(cd "$out" && pwd)"
day="$(cd "$day" && pwd)"

# The task's own script, so that what runs on the node is plain to read in the job's folder.
task="$out/shards/task.sh"
{
    echo '#!/usr/bin/env bash'
    printf 'args=('
    printf '%q ' "$align" --day "$day" --primary-track "$track" --out "$out" --quiet "$@"
    echo ')'
    printf 'shards=%q\n' "$out/shards"
    cat <<'TASK'
k="$SLURM_ARRAY_TASK_ID"
status=0
"${args[@]}" --shard "$k/$SLURM_ARRAY_TASK_COUNT" --report "$shards/$k.json" || status=$?
echo "$status" > "$shards/$k.status"
exit "$status"
TASK
} > "$task"
chmod +x "$task"

status=0
sbatch --array=1-"$shards" --wait --job-name=corvane-day \
       --output="$out/shards/%a.log" "$task" || status=$?

reports=()
for k in $(seq "$shards"); do
    if [ -s "$out/shards/$k.json" ]; then
        reports+=("$out/shards/$k.json")
    else
        echo "$0: shard $k/$shards wrote no report (see $out/shards/$k.log)" >&2
        [ "$status" -ne 0 ] || status=1
    fi
done
[ "${#reports[@]}" -gt 0 ] || exit "$status"
merge_status=0
"$align" --merge "${reports[@]}" --report "$out/day.json" --html "$out/day.html" || merge_status=$?
[ "$status" -ne 0 ] || status=$merge_status
exit "$status"
