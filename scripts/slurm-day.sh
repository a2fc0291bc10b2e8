#!/bin/sh
# A one-machine Slurm cluster for as long as a command runs: munged, slurmctld and slurmd with
# their configuration, state and logs in FOLDER (nothing of the machine's own configuration is
# read or touched), the command run once the node is idle (SLURM_CONF set), every daemon
# stopped afterwards, also after a failure.
#
#   scripts/slurm-day.sh FOLDER COMMAND [ARGUMENT...]
#
# Exit status: the command's; 77 when Slurm cannot start here (not root, no munge, a container
# without the needed privileges), with the reason on standard error.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 FOLDER COMMAND [ARGUMENT...]" >&2
    exit 2
fi
folder=$(cd "$1" && pwd) || exit 2
shift

cannot() {
    echo "slurm-day: Slurm cannot start here: $*" >&2
    exit 77
}

[ "$(id -u)" = 0 ] || cannot "the daemons need root (slurmd starts jobs as their users)"
for program in munged mungekey slurmctld slurmd sbatch sinfo; do
    command -v "$program" >/dev/null 2>&1 || [ -x "/usr/sbin/$program" ] || cannot "$program is not installed (slurm-wlm, munge)"
done
PATH="$PATH:/usr/sbin"

pids=""
stop() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $pids; do
        # Each daemon has a few seconds to finish, then it is stopped for good.
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.3
        done
        kill -9 "$pid" 2>/dev/null
    done
    pids=""
}
trap stop EXIT
trap 'exit 130' INT TERM

# A free TCP port of the loopback interface, from the kernel.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$folder/munge" "$folder/state" "$folder/spool" "$folder/log" || exit 2
chmod 700 "$folder/munge"
mungekey --create --keyfile="$folder/munge/munge.key" >/dev/null 2>&1 || cannot "mungekey failed"
munged --foreground --force --key-file="$folder/munge/munge.key" --socket="$folder/munge/munge.socket" \
    --pid-file="$folder/munge/munged.pid" --seed-file="$folder/munge/munged.seed" \
    --log-file="$folder/log/munged.log" 2>>"$folder/log/munged.log" &
pids="$pids $!"

node=corvane-node
cpus=$(nproc)
cat > "$folder/slurm.conf" <<CONF
ClusterName=corvane
SlurmctldHost=$(hostname)(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$folder/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.pid
SlurmctldLogFile=$folder/log/slurmctld.log
SlurmdLogFile=$folder/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$node NodeHostname=$(hostname) NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=day Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
: > "$folder/cgroup.conf"
export SLURM_CONF="$folder/slurm.conf"

for _ in $(seq 50); do
    [ -S "$folder/munge/munge.socket" ] && break
    sleep 0.1
done
[ -S "$folder/munge/munge.socket" ] || cannot "munged did not start ($(tail -n 3 "$folder/log/munged.log" 2>/dev/null))"

slurmctld -D -i -f "$SLURM_CONF" >>"$folder/log/slurmctld.out" 2>&1 &
pids="$pids $!"
slurmd -D -N "$node" -f "$SLURM_CONF" >>"$folder/log/slurmd.out" 2>&1 &
pids="$pids $!"

# Up to 60 s for the node to report idle.
state=""
for _ in $(seq 120); do
    state=$(sinfo -h -N -n "$node" -o %t 2>/dev/null)
    [ "$state" = idle ] && break
    sleep 0.5
done
if [ "$state" != idle ]; then
    for log in slurmctld.log slurmd.log slurmctld.out slurmd.out; do
        tail -n 5 "$folder/log/$log" 2>/dev/null | sed "s/^/slurm-day: $log: /" >&2
    done
    cannot "the node did not become idle (state '${state:-none}')"
fi

"$@"
