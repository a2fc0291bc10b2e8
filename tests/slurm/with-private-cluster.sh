#!/usr/bin/env bash
# Runs a command against a private one-node Slurm cluster on this machine:
#   tests/slurm/with-private-cluster.sh COMMAND [ARGS...]
# munged, slurmctld and slurmd start with a configuration, keys, state and logs in a temporary
# folder (nothing of the machine's own configuration is read or touched), COMMAND runs with
# SLURM_CONF pointing there once the node is idle, and every daemon is stopped on exit, also
# after a failure. Exit status: COMMAND's; 77 when Slurm cannot start here (the reason on stderr).
set -euo pipefail

skip() { echo "with-private-cluster: skipped: $*" >&2; exit 77; }

for tool in munged mungekey slurmctld slurmd sbatch sinfo python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: slurm-wlm, munge)"
done
[ "$(id -u)" -eq 0 ] || skip "the daemons run as root here, and this is user $(id -un)"

work="$(mktemp -d "${TMPDIR:-/tmp}/crv-slurm.XXXXXX")"
pids=()
stop_all() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ] && [ -d "$work/log" ]; then
        for log in "$work"/log/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2 || true; done
    fi
    rm -rf "$work"
    exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/log"
chmod 700 "$work/munge"
mungekey -c -k "$work/munge/munge.key" >/dev/null 2>&1 || skip "mungekey could not make a key"
munged --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
       --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
       --seed-file="$work/munge/seed" --force 2>"$work/log/munged.err" || skip "munged did not start: $(cat "$work/log/munged.err")"
for _ in $(seq 50); do [ -s "$work/munge/munged.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/munge/munged.pid")")

# Two free ports on loopback, so that a cluster of the machine's own is never disturbed.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

node="$(hostname -s)"
cat > "$work/slurm.conf" <<CONF
ClusterName=corvane-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
PlugStackConfig=$work/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=day Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
: > "$work/plugstack.conf"
export SLURM_CONF="$work/slurm.conf"

slurmctld -i -f "$SLURM_CONF" 2>"$work/log/slurmctld.err" || skip "slurmctld did not start: $(cat "$work/log/slurmctld.err")"
for _ in $(seq 50); do [ -s "$work/slurmctld.pid" ] && break; sleep 0.1; done
[ -s "$work/slurmctld.pid" ] && pids+=("$(cat "$work/slurmctld.pid")")
slurmd -f "$SLURM_CONF" 2>"$work/log/slurmd.err" || skip "slurmd did not start: $(cat "$work/log/slurmd.err")"
for _ in $(seq 50); do [ -s "$work/slurmd.pid" ] && break; sleep 0.1; done
[ -s "$work/slurmd.pid" ] && pids+=("$(cat "$work/slurmd.pid")")

state=""
for _ in $(seq 300); do
    state="$(sinfo -h -n "$node" -o %T 2>/dev/null || true)"
    [ "$state" = "idle" ] && break
    sleep 0.1
done
[ "$state" = "idle" ] || { echo "with-private-cluster: the node did not become idle (state: ${state:-none})" >&2; exit 1; }

"$@"
