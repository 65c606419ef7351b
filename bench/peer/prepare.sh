# Sourced by the scripts that run zorvan beside the PyTorch peer: installs
# the peer's Python packages when they are missing and makes sure there is
# a zorvan binary to run.
#
#   prepare_peer_run ROOT ZORVAN NAMED
# builds ROOT/build/zorvan when NAMED is 0 (no binary was named) and it is
# missing; exits with 2 when ZORVAN is not a program.
prepare_peer_run() {
  local root=$1 zorvan=$2 named=$3
  bash "$root/scripts/install-deps.sh" python3-torch python3-numpy
  if [[ $named -eq 0 && ! -x $zorvan ]]; then
    bash "$root/scripts/build.sh" zorvan
  fi
  if [[ ! -x $zorvan ]]; then
    echo "no zorvan binary at $zorvan" >&2
    exit 2
  fi
}
