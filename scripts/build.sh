#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, all cores): the targets given
# as arguments (e.g. `zorvan`), everything when none is given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# libtorch translation units take ~1.5 GiB each; cap the jobs by memory too.
jobs=$(nproc)
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1800000 ))
(( mem_jobs > 0 && mem_jobs < jobs )) && jobs=$mem_jobs
ninja -C build -j "$jobs" "$@"
