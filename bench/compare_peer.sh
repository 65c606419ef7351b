#!/usr/bin/env bash
# The README example (`zorvan train` on the balance agent, default settings)
# beside a plain PyTorch PPO at the same settings (bench/peer/ppo_balance.py,
# Debian's python3-torch), runs interleaved zorvan, peer, zorvan, peer ... on
# each CPU set (`taskset -c 0`, then `taskset -c 0-4`; the peer's torch
# threads are the set's CPU count). For each run: the seconds from launch
# until the progress line of the first cycle whose 100-episode reward mean
# reaches 475, and the cycles it took; then the medians and how many times
# faster zorvan is, beside the goal (10x on one CPU, 30x on five), and the
# medians of seconds per cycle (the cycles a run needs vary widely).
#
#   [SEEDED=1] [CPU_SETS="0 0-4"] [TIMEOUT_S=600] [PEER_THREADS=N] bench/compare_peer.sh [ZORVAN] [RUNS]
#
# ZORVAN defaults to build/zorvan (built when missing), RUNS to 3. With
# SEEDED=1 run i of both is seeded with i. TIMEOUT_S: a run that prints no
# progress line for that long is stopped and counts as not reaching 475
# (as does one that uses its 100 cycles). PEER_THREADS fixes the peer's
# torch threads instead of the CPU count. Installs python3-torch and
# python3-numpy with apt when they are missing.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
zorvan=${1:-$root/build/zorvan}
runs=${2:-3}
cpu_sets=${CPU_SETS:-0 0-4}
timeout_s=${TIMEOUT_S:-600}
python=${PYTHON:-/usr/bin/python3}
peer="$root/bench/peer/ppo_balance.py"
agent="$root/examples/balance/balance_agent.json"

if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "RUNS must be a whole number of at least 1, got '$runs'" >&2
  exit 2
fi
if [[ -n ${PEER_THREADS:-} && ! $PEER_THREADS =~ ^[1-9][0-9]*$ ]]; then
  echo "PEER_THREADS must be a whole number of at least 1, got '$PEER_THREADS'" >&2
  exit 2
fi
if ! [[ $timeout_s =~ ^[1-9][0-9]*$ ]]; then
  echo "TIMEOUT_S must be a whole number of seconds, at least 1, got '$timeout_s'" >&2
  exit 2
fi

# shellcheck source=peer/prepare.sh
source "$root/bench/peer/prepare.sh"
prepare_peer_run "$root" "$zorvan" "$#"

work=$(mktemp -d)
child=""
cleanup() {
  if [[ -n $child ]]; then kill -KILL "$child" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM

# Runs "$@" on CPU set $1 and prints "<seconds from launch to 475> <cycles>"
# ("- <cycles>" when 475 was not reached). Progress lines are read as they
# are written; the run is stopped at the first one that reaches 475.
timed_run() {
  local cpus=$1
  shift
  local dir fifo start hit="" cycles=0 line
  dir=$(mktemp -d "$work/run.XXXXXX")
  fifo="$dir/progress"
  mkfifo "$fifo"
  start=$EPOCHREALTIME
  taskset -c "$cpus" "$@" >"$dir/out" 2>"$fifo" &
  child=$!
  while IFS= read -r -t "$timeout_s" line; do
    [[ $line == *"Training ("* ]] || continue
    cycles=$((cycles + 1))
    if [[ $line =~ Reward\ Mean:\ ([0-9]+) ]] && ((BASH_REMATCH[1] >= 475)); then
      hit=$EPOCHREALTIME
      break
    fi
  done <"$fifo"
  kill -KILL "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=""
  rm -rf "$dir"
  if [[ -n $hit ]]; then
    awk -v s="$start" -v e="$hit" -v c="$cycles" 'BEGIN { printf "%.2f %d\n", e - s, c }'
  else
    echo "- $cycles"
  fi
}

zorvan_run() {  # CPUS RUN
  local cfg=()
  if [[ ${SEEDED:-0} == 1 ]]; then
    echo "{\"flags\": {\"seed\": $2}}" >"$work/seed-$2.json"
    cfg=(--config "$work/seed-$2.json")
  fi
  timed_run "$1" "$zorvan" train --agent "$agent" "${cfg[@]}" --workdir "$work/zorvan-workdir"
  rm -rf "$work/zorvan-workdir"
}

peer_run() {  # CPUS RUN
  local seed=() threads
  [[ ${SEEDED:-0} == 1 ]] && seed=(--seed "$2")
  threads=${PEER_THREADS:-$(taskset -c "$1" nproc)}
  timed_run "$1" "$python" "$peer" --threads "$threads" "${seed[@]}"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "CPU: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) CPUs here"
echo "load before: $(uptime)"
summary=()
for cpus in $cpu_sets; do
  n=$(taskset -c "$cpus" nproc)
  : >"$work/z" && : >"$work/p"
  for ((i = 1; i <= runs; i++)); do
    # Run in this shell (not a subshell), so the exit trap can stop a run.
    zorvan_run "$cpus" "$i" >"$work/result"
    read -r zt zc <"$work/result"
    peer_run "$cpus" "$i" >"$work/result"
    read -r pt pc <"$work/result"
    echo "taskset -c $cpus, run $i: zorvan ${zt}s in ${zc} cycles, peer ${pt}s in ${pc} cycles"
    if [[ $zt != - ]]; then echo "$zt $zc" >>"$work/z"; fi
    if [[ $pt != - ]]; then echo "$pt $pc" >>"$work/p"; fi
  done
  zm=$(cut -d' ' -f1 "$work/z" | median) pm=$(cut -d' ' -f1 "$work/p" | median)
  zcm=$(cut -d' ' -f2 "$work/z" | median) pcm=$(cut -d' ' -f2 "$work/p" | median)
  # Seconds per cycle (launch included) apart from how many cycles a run drew.
  zpc=$(awk '{ printf "%.3f\n", $1 / $2 }' "$work/z" | median) ppc=$(awk '{ printf "%.3f\n", $1 / $2 }' "$work/p" | median)
  goal=""
  [[ $n == 1 ]] && goal=10
  [[ $n == 5 ]] && goal=30
  line="$n CPU(s) (taskset -c $cpus): median seconds to a 100-episode mean of 475: zorvan ${zm}s (${zcm} cycles), peer ${pm}s (${pcm} cycles, ${PEER_THREADS:-$n} torch threads)"
  if [[ $zm != - && $pm != - ]]; then
    line+=$(awk -v z="$zm" -v p="$pm" -v g="$goal" 'BEGIN {
      r = p / z
      printf "; zorvan %.1fx faster", r
      if (g != "") printf " (goal: >= %dx) -> %s", g, (r >= g ? "met" : "NOT met")
    }')
  fi
  if [[ $zpc != - && $ppc != - ]]; then
    line+=$(awk -v z="$zpc" -v p="$ppc" 'BEGIN { printf "; per cycle: zorvan %.2fs, peer %.2fs (%.1fx)", z, p, p / z }')
  fi
  echo "$line"
  summary+=("$line")
done
echo "load after: $(uptime)"
printf '%s\n' "${summary[@]}"
