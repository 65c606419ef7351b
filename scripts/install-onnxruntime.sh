#!/usr/bin/env bash
# ONNX Runtime for Node.js, used by the test suite as an independent check of
# exported ONNX files. Its native library ships inside the npm package.
set -euo pipefail
cd "$(dirname "$0")/../tests/onnx_check"
if [ ! -d node_modules/onnxruntime-node ]; then
  ONNXRUNTIME_NODE_INSTALL=skip npm install --no-audit --no-fund --silent
fi
