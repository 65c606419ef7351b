#!/usr/bin/env bash
# The README example (`zorvan train` on the balance agent, default settings,
# unseeded) with two zorvan binaries, runs interleaved A B A B ...: for each
# run the seconds from the run's first log line to the first cycle whose
# 100-episode reward mean reaches 475, and the cycles it took; then the
# medians and the speed-up of NEW over BASE.
#
# With SEEDED=1 run i of both binaries is seeded with i ("flags": {"seed": i}),
# so a binary draws the same cycles whenever it is run and only the timing
# varies from one comparison to the next; unseeded, the cycles a run needs
# (16 to 70 for one binary) swamp small speed-ups unless RUNS is large.
#
#   [SEEDED=1] bench/compare_train_balance.sh BASE_ZORVAN NEW_ZORVAN [RUNS]   (RUNS default 3)
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BASE_ZORVAN NEW_ZORVAN [RUNS]" >&2
  exit 2
fi
base=$1 new=$2 runs=${3:-3}
agent="$(cd "$(dirname "$0")/.." && pwd)/examples/balance/balance_agent.json"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "<seconds to 475> <cycles>" for run $2 of $1 ("- -" when 475 was not reached).
one_run() {
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  local config=()
  if [[ ${SEEDED:-0} == 1 ]]; then
    echo "{\"flags\": {\"seed\": $2}}" >"$dir/config.json"
    config=(--config "$dir/config.json")
  fi
  "$1" train --agent "$agent" "${config[@]}" --workdir "$dir/run" >"$dir/out" 2>"$dir/err" || true
  awk '
    function secs(line) { return substr(line, 13, 2) * 3600 + substr(line, 16, 2) * 60 + substr(line, 19, 6) }
    NR == 1 { start = secs($0) }
    /Training \(/ && !done {
      cycles++
      if (match($0, /Reward Mean: [-0-9.]+/) && substr($0, RSTART + 13, RLENGTH - 13) + 0 >= 475) {
        t = secs($0) - start
        if (t < 0) t += 86400
        printf "%.2f %d\n", t, cycles
        done = 1
      }
    }
    END { if (!done) print "- -" }' "$dir/err"
  rm -rf "$dir"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

: >"$work/base" && : >"$work/new"
for ((i = 1; i <= runs; i++)); do
  read -r bt bc < <(one_run "$base" "$i")
  read -r nt nc < <(one_run "$new" "$i")
  echo "run $i: base ${bt}s in ${bc} cycles, new ${nt}s in ${nc} cycles"
  [[ $bt != - ]] && echo "$bt $bc" >>"$work/base"
  [[ $nt != - ]] && echo "$nt $nc" >>"$work/new"
done
bm=$(cut -d' ' -f1 "$work/base" | median) nm=$(cut -d' ' -f1 "$work/new" | median)
bcm=$(cut -d' ' -f2 "$work/base" | median) ncm=$(cut -d' ' -f2 "$work/new" | median)
echo "median seconds to a 100-episode mean of 475: base ${bm}s (${bcm} cycles), new ${nm}s (${ncm} cycles)"
if [[ $bm != - && $nm != - ]]; then
  awk -v b="$bm" -v n="$nm" 'BEGIN { r = b / n; printf "new vs base: %.2fx faster (goal: >= 1.5x) -> %s\n", r, (r >= 1.5 ? "met" : "NOT met") }'
fi
