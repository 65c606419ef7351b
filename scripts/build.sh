#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, all cores): the targets given
# as arguments (e.g. `zorvan`), everything when none is given. With CI set,
# compiler warnings are errors (ZORVAN_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Warnings fail the build under CI only (CI set in the environment, as CI
# services and .ci/run do): a newer compiler's new warning must not stop a
# user's first build.
case "${CI:-}" in "" | 0 | false | no) werror=OFF ;; *) werror=ON ;; esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_WERROR="$werror" >/dev/null
# libtorch translation units take ~1.5 GiB each; cap the jobs by memory too.
jobs=$(nproc)
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1800000 ))
(( mem_jobs > 0 && mem_jobs < jobs )) && jobs=$mem_jobs
ninja -C build -j "$jobs" "$@"
