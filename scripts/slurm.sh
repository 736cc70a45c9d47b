#!/usr/bin/env bash
# A private Slurm on this machine, for running scans through the Slurm path for real. Run as
# root:
#
#   scripts/slurm.sh start [--nodes N]   # then: export SLURM_CONF=<folder>/slurm.conf (printed)
#   scripts/slurm.sh stop
#   scripts/slurm.sh status
#   scripts/slurm.sh revive              # starts again the daemons that have ended
#
# With --nodes N (N > 1) it runs N slurmd daemons on this host (Debian's Slurm is built with
# MULTIPLE_SLURMD), nodes n1..nN, each on a port of its own with its own spool, pid and log
# file, the machine's CPUs split between them, and short timeouts so that a node whose slurmd
# is killed is soon marked down and its tasks requeued, and a lost controller soon reported.
#
# Everything lives in one private folder (VANTIK_SLURM_DIR, default /tmp/vantik-slurm): the
# munge key, a munged of its own with its own socket folder, slurm.conf, the state, spool, pid
# and log files. Nothing is written to /etc. Stop cancels the cluster's jobs, ends the daemons
# by their pid files, then ends what is left of this cluster (daemons whose pid file is gone,
# job steps and their processes) and checks that none is left. Start first ends such leftovers
# of an earlier cluster in the same folder (a run that was killed before it could stop it).
# Leftovers are found by this cluster's own paths, never by a program's name alone:
# slurmctld and slurmd started with "-f <folder>/slurm.conf", munged with its socket in the
# folder, and slurmstepd (whose command line names no file) by SLURM_CONF=<folder>/slurm.conf
# in its environment, which it inherits from the slurmd this script starts. `start --if-possible` exits 0, saying why, when the machine cannot
# host the cluster (not root, not Debian, packages not installable), so that a test fixture can
# call it anywhere.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${VANTIK_SLURM_DIR:-/tmp/vantik-slurm}"
conf="$dir/slurm.conf"
export SLURM_CONF="$conf"
ctld_port="${VANTIK_SLURM_PORT:-6817}"
munge_socket="$dir/munge/run/munge.socket.2"

say() { echo "slurm.sh: $*" >&2; }

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

pid_of() { [ -s "$1" ] && cat "$1" || true; }

# Waits up to $2 seconds for the process $1 to end.
wait_gone() {
  local pid="$1" tries=$(( $2 * 10 ))
  while alive "$pid" && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  ! alive "$pid"
}

stop_pidfile() {
  local name="$1" file="$2" pid
  pid="$(pid_of "$file")"
  if alive "$pid"; then
    kill "$pid"
    if ! wait_gone "$pid" 15; then
      say "$name (pid $pid) did not end on SIGTERM; sending SIGKILL"
      kill -9 "$pid" 2>/dev/null || true
      wait_gone "$pid" 5 || { say "$name (pid $pid) is still running"; return 1; }
    fi
  fi
  rm -f "$file"
}

# The pids of this cluster's daemons and job steps, found by its paths (see the top).
own_pids() {
  local p pid comm
  for p in /proc/[0-9]*; do
    pid="${p#/proc/}"
    # read, not cat: one process started per process of the machine would take a second.
    { read -r comm <"$p/comm"; } 2>/dev/null || continue
    case "$comm" in
      slurmctld | slurmd | munged)
        { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null |
          awk -v c="$conf" -v s="--socket=$munge_socket" \
            'prev == "-f" && $0 == c { hit = 1 } $0 == s { hit = 1 } { prev = $0 } END { exit !hit }' &&
          echo "$pid"
        ;;
      slurmstepd)
        { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "SLURM_CONF=$conf" && echo "$pid"
        ;;
    esac
  done
  return 0
}

# The pids descending from the pids given (children first found, then theirs).
descendants() {
  ps -eo pid=,ppid= | awk -v roots=" $* " '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p; n = 0
        while (q in parent && n < 64) { q = parent[q]; n++; if (index(roots, " " q " ")) { print p; break } }
      }
    }'
}

# Ends what is left of this cluster: the processes of its job steps, the steps, the daemons.
# Returns 1 when something survives SIGKILL.
end_leftovers() {
  local pids all tries
  pids="$(own_pids | tr '\n' ' ')"
  [ -n "${pids// /}" ] || return 0
  # shellcheck disable=SC2086
  all="$(descendants $pids | tr '\n' ' ')$pids"
  say "ending what is left of the cluster in $dir: pids $all"
  # shellcheck disable=SC2086
  kill $all 2>/dev/null || true
  tries=50
  while [ "$tries" -gt 0 ]; do
    # shellcheck disable=SC2086
    alive_any $all || return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  # shellcheck disable=SC2086
  kill -9 $all 2>/dev/null || true
  sleep 0.5
  # shellcheck disable=SC2086
  ! alive_any $all
}

# True when one of the pids given runs (a zombie, ended but not yet reaped, does not count).
alive_any() {
  local pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] && continue
    return 0
  done
  return 1
}

write_conf() {
  local host cpus nodes="$1" per k
  host="$(hostname -s)"
  cpus="$(nproc)"
  cat >"$conf" <<CONF
# Private cluster of scripts/slurm.sh.
ClusterName=vantik
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
MinJobAge=5
ReturnToService=2
MpiDefault=none
SwitchType=switch/none
CONF
  if [ "$nodes" -le 1 ]; then
    cat >>"$conf" <<CONF
SlurmdPort=$((ctld_port + 1))
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
    return
  fi
  per=$(( cpus / nodes > 0 ? cpus / nodes : 1 ))
  # A lost daemon is noticed within seconds: slurmd's and the clients' (a killed slurmctld
  # makes squeue fail after MessageTimeout).
  printf 'SlurmdTimeout=10\nMessageTimeout=4\n' >>"$conf"
  for k in $(seq 1 "$nodes"); do
    echo "NodeName=n$k NodeHostname=$host NodeAddr=127.0.0.1 Port=$((ctld_port + k)) CPUs=$per State=UNKNOWN" >>"$conf"
  done
  echo "PartitionName=main Nodes=n[1-$nodes] Default=YES MaxTime=INFINITE State=UP" >>"$conf"
}

# The node names of the configuration.
node_names() {
  sed -n 's/^NodeName=\([^ ]*\).*/\1/p' "$conf"
}

# Starts each daemon of the configuration that is not running: munged, slurmctld, one slurmd
# per node.
start_daemons() {
  if ! alive "$(pid_of "$dir/munge/munged.pid")"; then
    munged --force --key-file="$dir/munge/munge.key" --socket="$munge_socket" \
      --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
      --seed-file="$dir/munge/munged.seed"
  fi
  alive "$(pid_of "$dir/slurmctld.pid")" || slurmctld -f "$conf"
  local n names
  names="$(node_names)"
  for n in $names; do
    alive "$(pid_of "$dir/slurmd-$n.pid")" && continue
    mkdir -p "$dir/spool/$n"
    if [ "$(echo "$names" | wc -w)" -le 1 ]; then slurmd -f "$conf"; else slurmd -f "$conf" -N "$n"; fi
  done
}

# Waits up to 30 seconds for every node to be in a state matching $1 (default: idle).
wait_idle() {
  local tries=300 idle=0 nodes want="${1:-idle}"
  nodes="$(node_names | wc -l)"
  while [ "$tries" -gt 0 ]; do
    idle="$(sinfo --noheader --Node --format=%t 2>/dev/null | grep -c -E "^($want)\$" || true)"
    [ "$idle" -ge "$nodes" ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  say "$idle of the $nodes nodes became $want; see $dir/log"
  return 1
}

# Starts again the daemons of a running cluster that have ended (a test killed them), and
# waits for every node to answer (idle or running jobs).
revive() {
  [ -s "$conf" ] || { say "no cluster in $dir: start it first"; exit 1; }
  start_daemons
  # Nodes a lost daemon left down or drained (a job it ran reported twice) take jobs again.
  local n state
  for n in $(node_names); do
    state="$(sinfo --noheader --Node --nodes="$n" --format=%t 2>/dev/null || true)"
    case "$state" in
      down* | drain* | drng* | fail*) scontrol update NodeName="$n" State=RESUME || true ;;
    esac
  done
  wait_idle "idle|alloc|mix|comp" || exit 1
  say "running (SLURM_CONF=$conf)"
}

start() {
  local maybe="" nodes=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --if-possible) maybe="--if-possible" ;;
      --nodes) nodes="${2:-}"; shift ;;
      --nodes=*) nodes="${1#--nodes=}" ;;
      *) say "start: unknown argument $1"; exit 2 ;;
    esac
    shift
  done
  case "$nodes" in ''|*[!0-9]*|0) say "start: --nodes needs a whole number above 0"; exit 2 ;; esac
  set -- "$maybe"
  if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
    [ "${1:-}" = "--if-possible" ] && { say "skipped: the private cluster needs root on Debian"; exit 0; }
    say "the private cluster needs root on Debian"
    exit 1
  fi
  source "$here/packages.sh"
  if ! (need_packages slurmctld slurmd slurm-client munge >&2); then
    [ "${1:-}" = "--if-possible" ] && { say "skipped: the Slurm packages could not be installed"; exit 0; }
    exit 1
  fi
  if alive "$(pid_of "$dir/slurmctld.pid")"; then
    say "already running (SLURM_CONF=$conf)"
    echo "export SLURM_CONF=$conf"
    return 0
  fi
  # The folder holds the key and a root daemon's configuration: refuse one that someone else
  # made (a link planted under the name, or a folder of another user) instead of writing there.
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ "$(stat -c %u "$dir")" != 0 ]; }; then
    say "$dir exists and is a link or not root's own; remove it or set VANTIK_SLURM_DIR"
    exit 1
  fi
  mkdir -p -m 0700 "$dir"
  chmod 0700 "$dir"
  # Daemons of an earlier cluster in this folder whose pid files are gone hold its ports.
  end_leftovers || { say "what is left of an earlier cluster in $dir does not end"; exit 1; }
  # A new cluster: no jobs, node states or drain reasons of an earlier one.
  rm -rf "$dir/state" "$dir/spool"
  mkdir -p "$dir"/{state,spool,log,munge/run}
  chmod 0700 "$dir/munge"
  chmod 0755 "$dir/munge/run"
  if [ ! -s "$dir/munge/munge.key" ]; then
    (umask 0277 && dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none)
  fi
  chmod 0400 "$dir/munge/munge.key"
  write_conf "$nodes"
  start_daemons
  if ! wait_idle; then
    stop || true
    exit 1
  fi
  if ! timeout 60 srun --nodes=1 true; then
    say "srun true failed; see $dir/log"
    stop || true
    exit 1
  fi
  say "running (SLURM_CONF=$conf)"
  echo "export SLURM_CONF=$conf"
}

stop() {
  local ok=0 f jobs tries=100
  # Job steps outlive their slurmd: the jobs are cancelled first, and waited for a little.
  if [ -s "$conf" ] && alive "$(pid_of "$dir/slurmctld.pid")"; then
    jobs="$(timeout 10 squeue --noheader --format=%A 2>/dev/null | sort -u | tr '\n' ' ' || true)"
    if [ -n "${jobs// /}" ]; then
      # shellcheck disable=SC2086
      timeout 10 scancel --quiet $jobs 2>/dev/null || true
      while [ "$tries" -gt 0 ] && [ -n "$(own_pids | while read -r p; do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = slurmstepd ] && echo "$p"; done)" ]; do
        sleep 0.1
        tries=$((tries - 1))
      done
    fi
  fi
  # Each slurmd takes a second or so to end: all of them and the controller are told at once,
  # then waited for one by one (munged last, which they talk to until then).
  for f in "$dir"/slurmd-*.pid "$dir/slurmd.pid" "$dir/slurmctld.pid"; do
    alive "$(pid_of "$f")" && kill "$(pid_of "$f")" 2>/dev/null
  done
  for f in "$dir"/slurmd-*.pid "$dir/slurmd.pid"; do
    [ -e "$f" ] || continue
    stop_pidfile "$(basename "$f" .pid)" "$f" || ok=1
  done
  stop_pidfile slurmctld "$dir/slurmctld.pid" || ok=1
  stop_pidfile munged "$dir/munge/munged.pid" || ok=1
  end_leftovers || ok=1
  [ "$ok" -eq 0 ] || { say "a daemon is left running"; exit 1; }
  say "stopped"
}

status() {
  local any=0
  for f in "$dir/slurmctld.pid" "$dir"/slurmd-*.pid "$dir/slurmd.pid" "$dir/munge/munged.pid"; do
    [ -e "$f" ] || continue
    if alive "$(pid_of "$f")"; then
      echo "$(basename "$f" .pid) running (pid $(pid_of "$f"))"
      any=1
    fi
  done
  [ "$any" -eq 1 ] || echo "not running"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop ;;
  status) status ;;
  revive) revive ;;
  *) echo "usage: $0 start [--if-possible] [--nodes N] | stop | status | revive" >&2; exit 2 ;;
esac
