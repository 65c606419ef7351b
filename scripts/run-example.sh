#!/usr/bin/env bash
# Builds zorvan and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/zorvan --version
