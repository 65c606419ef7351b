#!/usr/bin/env bash
# Builds the zorvan binary (only that: tests and benchmarks are built by
# scripts/test.sh) and runs the main job: trains the balance example
# (cart-pole) on the built-in simulator, printing one progress line per training cycle,
# and says where the checkpoint and the ONNX file are. Outputs go to
# runs/balance (ZORVAN_RUN_DIR overrides); a second run continues from the
# checkpoint there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh zorvan
out="${ZORVAN_RUN_DIR:-runs/balance}"
mkdir -p "$out"
./build/zorvan train --agent examples/balance/balance_agent.json --workdir "$out" "$@"

# The exported policy, run by ONNX Runtime as an outside consumer would.
onnx="$out/checkpoints/balance/balance.onnx"
if [ -f "$onnx" ] && command -v node >/dev/null && bash scripts/install-onnxruntime.sh >/dev/null 2>&1; then
  feeds="$(mktemp)"; result="$(mktemp)"
  echo '[{"observation": {"type": "float32", "dims": [1, 4], "data": [0.0, 0.0, 0.02, 0.0]},
          "action_mask": {"type": "float64", "dims": [1, 2], "data": [1, 1]}}]' > "$feeds"
  node tests/onnx_check/run_model.js "$onnx" "$feeds" "$result"
  echo "ONNX Runtime on $onnx (pole tilted right): $(cat "$result")"
  rm -f "$feeds" "$result"
fi
