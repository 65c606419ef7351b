#!/usr/bin/env bash
# How many cycles zorvan's README example (`zorvan train` on the balance
# agent) and the plain PyTorch PPO beside it (bench/peer/ppo_balance.py) need
# to reach a 100-episode reward mean of 200, 400 and 475: many runs of each,
# with distinct seeds, one run per CPU, in parallel. Prints the medians and
# quartiles of both and a Mann-Whitney rank test of the two samples, per
# threshold (bench/peer/cycle_stats.py), and the seconds from launch to 475
# of both (each run alone on its CPU) with how many times faster zorvan is.
#
#   [CPUS="0 1 2 …"] [ZORVAN_RUNS=16] [PEER_RUNS=12] [MAX_CYCLES=100]
#   [TIMEOUT_S=600] [SEED0=1] [ZORVAN_CONFIG=file.json] [PEER_ARGS="..."]
#   [KEEP=dir] bench/compare_cycles.sh [ZORVAN]
#
# ZORVAN defaults to build/zorvan (built when missing). Run i of each side is
# seeded with SEED0 + i. A run stops at the first cycle whose mean reaches
# 475; one that does not get there in MAX_CYCLES cycles, or prints no
# progress line for TIMEOUT_S seconds, counts as not reaching it (it ranks
# above every run that did). ZORVAN_CONFIG is a `--config` file merged into
# every zorvan run (its "flags" get the seed added); PEER_ARGS are added to
# every peer run (e.g. "--lam 0.95"). KEEP keeps each run's per-cycle reward
# means there. The peer runs with one torch thread. Installs python3-torch
# and python3-numpy with apt when they are missing (python3-scipy is used
# for exact p-values when present).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
zorvan=${1:-$root/build/zorvan}
# Every CPU this shell may run on, unless CPUS names some.
usable_cpus() {
  python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'
}
read -r -a cpus <<<"${CPUS:-$(usable_cpus)}"
zorvan_runs=${ZORVAN_RUNS:-16}
peer_runs=${PEER_RUNS:-12}
max_cycles=${MAX_CYCLES:-100}
timeout_s=${TIMEOUT_S:-600}
seed0=${SEED0:-1}
python=${PYTHON:-/usr/bin/python3}
peer="$root/bench/peer/ppo_balance.py"
agent="$root/examples/balance/balance_agent.json"
read -r -a peer_args <<<"${PEER_ARGS:-}"

for v in ZORVAN_RUNS:$zorvan_runs PEER_RUNS:$peer_runs MAX_CYCLES:$max_cycles TIMEOUT_S:$timeout_s; do
  if ! [[ ${v#*:} =~ ^[0-9]+$ ]]; then
    echo "${v%%:*} must be a whole number, got '${v#*:}'" >&2
    exit 2
  fi
done
if ((max_cycles < 1 || timeout_s < 1 || zorvan_runs + peer_runs < 1)); then
  echo "MAX_CYCLES and TIMEOUT_S must be at least 1 and there must be at least one run" >&2
  exit 2
fi
if ! [[ $seed0 =~ ^[0-9]+$ ]]; then
  echo "SEED0 must be a whole number, got '$seed0'" >&2
  exit 2
fi
if ((${#cpus[@]} == 0)); then
  echo "CPUS names no CPU" >&2
  exit 2
fi
for c in "${cpus[@]}"; do
  if ! taskset -c "$c" true 2>/dev/null; then
    echo "CPUS: cannot run on CPU '$c'" >&2
    exit 2
  fi
done
if [[ -n ${ZORVAN_CONFIG:-} && ! -r $ZORVAN_CONFIG ]]; then
  echo "ZORVAN_CONFIG: cannot read '$ZORVAN_CONFIG'" >&2
  exit 2
fi

# shellcheck source=peer/prepare.sh
source "$root/bench/peer/prepare.sh"
prepare_peer_run "$root" "$zorvan" "$#"

work=$(mktemp -d)
out=${KEEP:-$work/runs}
mkdir -p "$out"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM

# The jobs, zorvan and peer runs interleaved so that both meet the same load.
: >"$work/jobs"
for ((i = 1; i <= zorvan_runs || i <= peer_runs; i++)); do
  ((i <= zorvan_runs)) && echo "zorvan $((seed0 + i - 1))" >>"$work/jobs"
  ((i <= peer_runs)) && echo "peer $((seed0 + i - 1))" >>"$work/jobs"
done
echo 0 >"$work/next"

# Takes the next job off the list; prints nothing when none is left.
next_job() {
  (
    flock 9
    local n
    n=$(<"$work/next")
    echo $((n + 1)) >"$work/next"
    sed -n "$((n + 1))p" "$work/jobs"
  ) 9>"$work/lock"
}

# Runs "$@" on CPU $1 and writes the reward mean of each cycle to $2, one a
# line, stopping at the first that reaches 475. The progress lines are on
# stderr; a run's other output goes to $2.log. $2.status says how the run
# ended: "reached <seconds from launch>", "ended" (its cycles used up),
# "stalled" (no progress line for TIMEOUT_S seconds) or "died <exit status>"
# (stopped from outside or crashed: such a run is left out of the
# statistics, and listed). Each run
# has a session of its own, apart from this script's process group.
one_run() {
  local cpu=$1 means=$2
  shift 2
  local fifo="$means.fifo" line mean child status="" rc start
  mkfifo "$fifo"
  : >"$means"
  start=$EPOCHREALTIME
  taskset -c "$cpu" setsid "$@" >"$means.log" 2>"$fifo" &
  child=$!
  while true; do
    if ! IFS= read -r -t "$timeout_s" line; then
      rc=$?
      ((rc > 128)) && status=stalled
      break
    fi
    [[ $line == *"Training ("* ]] || { echo "$line" >>"$means.log"; continue; }
    [[ $line =~ Reward\ Mean:\ ([-0-9.naN]+) ]] || continue
    mean=${BASH_REMATCH[1]}
    echo "$mean" >>"$means"
    if [[ $mean =~ ^[0-9] ]] && awk -v m="$mean" 'BEGIN { exit !(m >= 475) }'; then
      status=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "reached %.2f", e - s }')
      break
    fi
  done <"$fifo"
  if [[ -z $status ]]; then
    # The run closed its output: it ended or died.
    rc=0
    wait "$child" 2>/dev/null || rc=$?
    if ((rc == 0)); then status=ended; else status="died $rc"; fi
  else
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  echo "$status" >"$means.status"
  rm -f "$fifo"
}

worker() {  # CPU
  local cpu=$1 job kind seed dir status secs
  trap 'kill -KILL $(jobs -p) 2>/dev/null; exit 143' TERM
  while job=$(next_job) && [[ -n $job ]]; do
    read -r kind seed <<<"$job"
    dir="$work/$kind-$seed"
    mkdir -p "$dir"
    if [[ $kind == zorvan ]]; then
      "$python" - "$seed" "${ZORVAN_CONFIG:-}" >"$dir/config.json" <<'EOF'
import json, sys
cfg = json.load(open(sys.argv[2])) if sys.argv[2] else {}
cfg.setdefault("flags", {})["seed"] = int(sys.argv[1])
json.dump(cfg, sys.stdout)
EOF
      one_run "$cpu" "$out/$kind-$seed" "$zorvan" train --agent "$agent" --config "$dir/config.json" \
        --cycles "$max_cycles" --workdir "$dir/workdir"
    else
      one_run "$cpu" "$out/$kind-$seed" "$python" "$peer" --threads 1 --seed "$seed" \
        --cycles "$max_cycles" "${peer_args[@]}"
    fi
    rm -rf "$dir"
    read -r status secs <"$out/$kind-$seed.status"
    [[ $status == reached ]] && status="reached 475 in ${secs}s,"
    [[ $status == died ]] && status="died (exit status $secs),"
    echo "taskset -c $cpu: $kind seed $seed: $status $(wc -l <"$out/$kind-$seed") cycles," \
      "last mean $(tail -n1 "$out/$kind-$seed")"
  done
}

echo "CPU: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); runs on CPUs ${cpus[*]}"
echo "load before: $(uptime)"
for c in "${cpus[@]}"; do
  worker "$c" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
pids=()
echo "load after: $(uptime)"
"$python" "$root/bench/peer/cycle_stats.py" --max-cycles "$max_cycles" "$out"
