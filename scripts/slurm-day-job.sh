#!/bin/sh
#SBATCH --job-name=corvane-day
#SBATCH --cpus-per-task=1
# One shard of a shooting day per task of a Slurm array job:
#
#   sbatch --array=1-N --wait scripts/slurm-day-job.sh DAY OUT REPORTS [PRIMARY_TRACK]
#
# Every task sees DAY, OUT and REPORTS on shared storage; task K of N aligns the K-th part of the
# day's takes into OUT and writes REPORTS/shard-K.json. Afterwards:
#
#   corvane-align --merge REPORTS/shard-*.json --report REPORTS/day.json
#
# CORVANE_ALIGN names the program when it is not corvane-align on the PATH.
set -u
day=$1
out=$2
reports=$3
track=${4:-BOOM}
exec "${CORVANE_ALIGN:-corvane-align}" --day "$day" --primary-track "$track" --timecode --out "$out" --jobs 1 --quiet \
    --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" --report "$reports/shard-$SLURM_ARRAY_TASK_ID.json"
