#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples use,
# or, given package names, just those (the benches' extra tools).
# Idempotent: packages already present are skipped by apt.
set -euo pipefail
PKGS=("$@")
(($#)) || PKGS=(
  build-essential cmake ninja-build pkg-config
  libtorch-dev libonnx-dev libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libhiredis-dev redis-server mosquitto libmosquitto-dev
  libcpp-httplib-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev openssl
  libspdlog-dev libfmt-dev libcli11-dev libboost-dev libboost-math-dev
  libopencv-dev libyaml-cpp-dev uuid-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas0-pthread libopenblas-dev
)
missing=()
if ((!$#)); then
  # Node.js is only needed for the ONNX Runtime cross-check; keep an existing install.
  command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
  command -v npm >/dev/null 2>&1 || PKGS+=(npm)
fi
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
