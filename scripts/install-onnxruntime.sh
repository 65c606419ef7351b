#!/usr/bin/env bash
# ONNX Runtime for Node.js, used by the test suite as an independent check of
# exported ONNX files. Its native library ships inside the npm package.
set -euo pipefail
cd "$(dirname "$0")/../tests/onnx_check"
if [ ! -d node_modules/onnxruntime-node ]; then
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  if ! ONNXRUNTIME_NODE_INSTALL=skip npm install --no-audit --no-fund --loglevel=error >"$log" 2>&1; then
    cat "$log" >&2
    cat >&2 <<'MSG'

install-onnxruntime.sh: npm could not install onnxruntime-node (its error is above).
The test suite uses it to check exported ONNX files independently. To go on:
  - check that npm reaches its registry (network, proxy: `npm config get registry`,
    `npm config set proxy ...`), then run scripts/install-onnxruntime.sh again; or
  - install the package by hand into tests/onnx_check/node_modules
    (cd tests/onnx_check && npm install).
MSG
    exit 1
  fi
fi
