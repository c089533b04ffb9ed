#!/usr/bin/env bash
# keyfold across machines, on hosts made here: network namespaces on a
# bridge of their own, each host with its own sshd, host key and home
# folder, a head node that runs GNU parallel over ssh and the Slurm
# controller, one slurmd per host. Nothing is registered outside the run:
# the namespaces, keys, configuration and daemons live in one temporary
# folder and are stopped by PID and removed on exit, also on failure. No
# traffic leaves the namespaces: the bridge has no way out.
#
# The recipes of docs/across-machines.md are run as written there, and
# their output compared byte for byte with one local run, in both modes, on
# a corpus with the edge cases.
#
# Usage: tests/hosts/run.sh STATIC_KEYFOLD MAKE_CORPUS
# Needs root, iproute2, openssh-server and -client, parallel, rsync, and for
# the Slurm part slurmctld, slurmd, slurm-client and munge.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
static=$(realpath "$1")
make_corpus=$(realpath "$2")
source "$source_dir/tests/recipe.sh"
recipes=$source_dir/docs/across-machines.md
started=$SECONDS

tag=kfh-$$                 # namespaces' names: unique to this run
subnet=10.203.47           # the bridge's /24, inside the namespaces only
nodes=(node1 node2 node3 node4)
run=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX")
pids=()
namespaces=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # What the daemons started (job steps, ssh sessions) dies with its
  # namespace's last process; anything left there is ours.
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$run"/*/*.log; do
      [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done
  fi
  rm -rf "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "hosts: $*" >&2; exit 1; }

# --- the network: a bridge in a namespace of its own, a veth to each host
ns_add() { ip netns add "$1"; namespaces+=("$1"); }
ns_add "$tag-switch"
ip -n "$tag-switch" link add br0 type bridge
ip -n "$tag-switch" link set br0 up
address_of() { case $1 in head) echo "$subnet.10" ;; node*) echo "$subnet.$((10 + ${1#node}))" ;; esac; }
for host in head "${nodes[@]}"; do
  ns=$tag-$host
  ns_add "$ns"
  ip -n "$tag-switch" link add "$host" type veth peer name eth0 netns "$ns"
  ip -n "$tag-switch" link set "$host" master br0 up
  ip -n "$ns" addr add "$(address_of "$host")/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  mkdir -p "$run/$host/home" "$run/$host/tmp"
done

# --- ssh: a client key, a host key and an sshd for each node; the head's
# ssh finds the nodes by name through its own configuration file.
ssh-keygen -q -t ed25519 -N '' -C keyfold-hosts -f "$run/head/client_key"
cp "$run/head/client_key.pub" "$run/authorized_keys"
: > "$run/head/known_hosts"
{
  echo "GlobalKnownHostsFile /dev/null"
  echo "UserKnownHostsFile $run/head/known_hosts"
  echo "IdentityFile $run/head/client_key"
  echo "IdentitiesOnly yes"
  echo "BatchMode yes"
  echo "StrictHostKeyChecking yes"
  echo "User root"
  echo "LogLevel ERROR"
  for node in "${nodes[@]}"; do
    printf 'Host %s\n  HostName %s\n' "$node" "$(address_of "$node")"
  done
} > "$run/head/ssh_config"
for node in "${nodes[@]}"; do
  ssh-keygen -q -t ed25519 -N '' -C "$node" -f "$run/$node/host_key"
  echo "$node,$(address_of "$node") $(cut -d' ' -f1,2 "$run/$node/host_key.pub")" >> "$run/head/known_hosts"
  cat > "$run/$node/sshd_config" <<EOF
ListenAddress $(address_of "$node")
HostKey $run/$node/host_key
PidFile none
AuthorizedKeysFile $run/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100
MaxSessions 100
LogLevel ERROR
EOF
done
# A daemon on a host: in the host's network namespace, with a mount and a
# hostname namespace of its own, the host's home folder standing over /root
# (so that what --basefile sends lands there), and its output in LOG.
start_on() {
  local host=$1 log=$2
  shift 2
  nsenter --net="/run/netns/$tag-$host" unshare --mount --uts \
    sh -c 'hostname "$1" && mount --bind "$2" /root && shift 2 && exec "$@"' \
    sh "$host" "$run/$host/home" "$@" > "$log" 2>&1 &
  pids+=($!)
}
# sshd wants its privilege separation folder in /run; each node has a /run
# of its own.
start_node_sshd() {
  start_on "$1" "$run/$1/sshd.log" sh -c \
    'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && exec "$@"' \
    sh /usr/sbin/sshd -D -e -f "$run/$1/sshd_config"
}
for node in "${nodes[@]}"; do start_node_sshd "$node"; done

# The head's commands: its own home and temporary folder, and an ssh that
# reads the run's configuration, first in PATH, so that the recipes run as
# written.
mkdir -p "$run/head/bin"
cat > "$run/head/bin/ssh" <<EOF
#!/bin/sh
exec /usr/bin/ssh -F "$run/head/ssh_config" "\$@"
EOF
chmod +x "$run/head/bin/ssh"
on_head() {
  nsenter --net="/run/netns/$tag-head" env HOME="$run/head/home" TMPDIR="$run/head/tmp" \
    PATH="$run/head/bin:$PATH" "$@"
}
for node in "${nodes[@]}"; do
  for try in $(seq 100); do
    on_head ssh "$node" true 2>/dev/null && break
    [ "$try" -lt 100 ] || fail "sshd on $node does not answer"
    sleep 0.1
  done
done
echo "hosts: ${nodes[*]} up, sshd on each, in $((SECONDS - started)) s"

# --- the corpus: ordinary lines, and lines longer than a block (the runs
# here use blocks of 256 KiB), empty lines, CR, NUL, no newline at the end
block=256k
corpus=$run/corpus.txt
{
  "$make_corpus" 3000000 1
  printf '\n\nAfter Empty\r\nCR\rIn Field\r\n\r\n\0NUL\0 Lead\n\t \n'
  printf 'Long '; head -c 700000 /dev/zero | tr '\0' 'X'; printf ' Tail\n'
  "$make_corpus" 3000000 2
  printf 'LONGKEY'; head -c 600000 /dev/zero | tr '\0' 'k'; printf '\n'
  "$make_corpus" 1000000 3
  printf 'Last LINE without newline'
} > "$corpus"
for mode in plain -c; do
  "$static" ${mode#plain} < "$corpus" > "$run/expected.$mode"
done
# The static build needs no library: it runs alone in an empty root.
mkdir "$run/empty-root"
cp "$static" "$run/empty-root/keyfold"
chroot "$run/empty-root" /keyfold -c < "$corpus" | cmp -s - "$run/expected.-c" ||
  fail "the static build does not run in an empty root"
rm -r "$run/empty-root"

# The head runs the stream recipes from its home folder; the parts read a
# folder that all hosts share.
mkdir -p "$run/head/home/build-static" "$run/shared"
cp "$static" "$run/head/home/build-static/keyfold"
cp "$static" "$run/shared/keyfold"
cp "$corpus" "$run/head/home/big.txt"
cp "$corpus" "$run/shared/big.txt"

# A recipe, with this run's block size, and for plain mode without -c.
recipe() {
  local text
  text=$(recipe_text "$recipes" "$1") || fail "no recipe $1"
  text=${text//--block 64M/--block $block}
  if [ "$2" = plain ]; then text=$(printf '%s\n' "$text" | sed 's/ -c\([ "]\)/\1/g'); fi
  printf '%s\n' "$text"
}
hosts=2/node1,2/node2,2/node3,2/node4
# Runs bash on the head in FOLDER with the recipe's text; its status.
on_head_in() {
  local folder=$1
  shift
  on_head env hosts="$hosts" bash -c 'cd "$1" && shift && eval "$1"' sh "$folder" "$@"
}
same() {  # FILE MODE WHAT
  cmp -s "$1" "$run/expected.$2" ||
    fail "$3 ($2): not the bytes of one run ($(wc -c < "$1") bytes for $(wc -c < "$run/expected.$2"))"
}

# --- the shells print nothing (the recipe's check), and it finds one that does
[ -z "$(on_head_in "$run/head/home" "$(recipe preflight plain)" 2>&1)" ] ||
  fail "the preflight check complains about clean hosts"
echo 'echo Welcome to node3' > "$run/node3/home/.bashrc"
complaint=$(on_head_in "$run/head/home" "$(recipe preflight plain)" 2>&1)
rm "$run/node3/home/.bashrc"
case $complaint in node3:*) ;; *) fail "the preflight check misses a shell that prints: $complaint" ;; esac
echo "hosts: the preflight check passes clean hosts and names one whose shell prints"

# --- a stream over ssh, the binary sent with --basefile
for mode in plain -c; do
  on_head_in "$run/head/home" "$(recipe stream "$mode")" || fail "stream recipe ($mode): status $?"
  same "$run/head/home/out.txt" "$mode" "stream recipe"
done
echo "hosts: stream over ssh ($block blocks, $hosts) gives the bytes of one run in both modes"

# --- a keyfold stopped and killed on one host. node2's link is slowed so
# that its keyfold runs long enough to be caught.
catch_keyfold_on() {
  local pid comm
  for _ in $(seq 2000); do
    for pid in $(ip netns pids "$tag-$1"); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      case $comm in keyfold*)
        kill -STOP "$pid" 2>/dev/null || continue
        sleep 0.3
        kill -KILL "$pid"
        return 0 ;;
      esac
    done
    sleep 0.01
  done
  return 1
}
ip netns exec "$tag-switch" tc qdisc add dev node2 root tbf rate 16mbit burst 32kbit latency 500ms
for retries in with without; do
  text=$(recipe stream -c)
  [ "$retries" = with ] || text=${text//--retries 3 /}
  rm -f "$run/head/home/out.txt"
  on_head_in "$run/head/home" "$text" 2> "$run/head/kill.log" & job=$!
  catch_keyfold_on node2 || fail "no keyfold ran on node2"
  status=0
  wait "$job" || status=$?
  if [ "$retries" = with ]; then
    [ "$status" -eq 0 ] || fail "killed keyfold, with --retries: status $status"
    same "$run/head/home/out.txt" -c "killed keyfold, with --retries"
  else
    [ "$status" -ne 0 ] || fail "killed keyfold, without --retries: status 0"
    kill_status=$status
  fi
done
ip netns exec "$tag-switch" tc qdisc del dev node2 root
echo "hosts: a keyfold stopped and killed on node2: status $kill_status without --retries, the output whole with them"

# --- a failed --basefile transfer: the binary's name changes with its
# bytes, so that the stale copy of an older build is not run.
rm -f "$run/node3/home"/keyfold-*
printf '#!/bin/sh\necho an older build\n' > "$run/node3/home/keyfold-0123456789abcdef"
node3_sshd=$(ip netns pids "$tag-node3" | head -n 1)
nsenter --mount --target "$node3_sshd" mount -o remount,bind,ro /root
status=0
hosts=1/node3 on_head_in "$run/head/home" "$(recipe stream -c)" > /dev/null 2>&1 || status=$?
nsenter --mount --target "$node3_sshd" mount -o remount,bind,rw /root
[ "$status" -ne 0 ] || fail "a failed --basefile transfer went unnoticed"
echo "hosts: a failed --basefile transfer fails the run (status $status)"

# --- parts on a shared folder, each host reading its own byte ranges
for mode in plain -c; do
  rm -f "$run/shared"/out.*
  on_head_in "$run/shared" "$(recipe parts "$mode")" || fail "parts recipe ($mode): status $?"
  same "$run/shared/out.txt" "$mode" "parts recipe"
done
echo "hosts: parts by KEYFOLD_PART over ssh, joined, give the bytes of one run in both modes"
echo "hosts: ssh stages done in $((SECONDS - started)) s"

# --- Slurm: munge with its own key and socket, slurmctld on the head, a
# slurmd on each node, all in the run's folder and namespaces
munge_dir=$run/munge
mkdir -m 755 "$munge_dir"
head -c 1024 /dev/urandom > "$munge_dir/munge.key"
chmod 400 "$munge_dir/munge.key"
start_on head "$munge_dir/munged.out" /usr/sbin/munged --foreground --force \
  --key-file="$munge_dir/munge.key" --socket="$munge_dir/munge.socket" \
  --pid-file="$munge_dir/munged.pid" --log-file="$munge_dir/munged.log" \
  --seed-file="$munge_dir/munged.seed"
slurm_dir=$run/slurm
mkdir -p "$slurm_dir/state"
export SLURM_CONF=$slurm_dir/slurm.conf
cat > "$SLURM_CONF" <<CONF
ClusterName=keyfold
SlurmctldHost=head($(address_of head))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_dir/munge.socket
StateSaveLocation=$slurm_dir/state
SlurmdSpoolDir=$slurm_dir/spool-%n
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd-%n.pid
SlurmctldLogFile=$slurm_dir/slurmctld.log
SlurmdLogFile=$slurm_dir/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
CONF
for node in "${nodes[@]}"; do
  echo "NodeName=$node NodeAddr=$(address_of "$node") CPUs=2 State=UNKNOWN" >> "$SLURM_CONF"
  mkdir -p "$slurm_dir/spool-$node"
done
echo "PartitionName=hosts Nodes=ALL Default=YES MaxTime=INFINITE State=UP" >> "$SLURM_CONF"
for _ in $(seq 50); do [ -S "$munge_dir/munge.socket" ] && break; sleep 0.1; done
start_on head "$slurm_dir/slurmctld.out" /usr/sbin/slurmctld -D -f "$SLURM_CONF"
for node in "${nodes[@]}"; do
  start_on "$node" "$slurm_dir/slurmd-$node.out" /usr/sbin/slurmd -D -N "$node" -f "$SLURM_CONF"
done
for try in $(seq 100); do
  [ "$(on_head sinfo -h -o '%T %D' 2>/dev/null)" = "idle 4" ] && break
  [ "$try" -lt 100 ] || fail "the Slurm nodes did not come up: $(on_head sinfo 2>&1)"
  sleep 0.3
done
echo "hosts: Slurm up (slurmctld on head, a slurmd on each node) at $((SECONDS - started)) s"

# The job array from the shared folder, as written: numbered from 1 as the
# script asks, and from 0 as the command line of the second join asks.
for run_as in plain:slurm -c:slurm -c:slurm-from-0; do
  mode=${run_as%%:*} join=${run_as#*:}
  recipe slurm-script "$mode" > "$run/shared/keyfold.sbatch"
  rm -f "$run/shared"/out.* "$run/shared"/keyfold-*.log
  on_head_in "$run/shared" "$(recipe "$join" "$mode")" > /dev/null || fail "Slurm recipe $join ($mode): status $?"
  same "$run/shared/out.txt" "$mode" "Slurm job array, $join ($mode)"
  [ "$join" = slurm-from-0 ] || continue
  [ -e "$run/shared/keyfold-0.log" ] ||
    fail "Slurm recipe $join: no task numbered 0 ran"
done
echo "hosts: the Slurm job array's parts, joined, give the bytes of one run in both modes, also numbered from 0"
echo "hosts: done in $((SECONDS - started)) s"
