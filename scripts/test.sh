#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. Tests start their
# own servers (redis-server, mosquitto, gRPC simulators) on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/install-onnxruntime.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
