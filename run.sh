#!/usr/bin/env bash
# Set-up, build and run on a Debian machine.
#   bash run.sh example   installs what is missing, builds, runs the example
#   bash run.sh test      installs what is missing, builds, runs the test suite
#   bash run.sh build     installs what is missing and builds in place
set -euo pipefail
cd "$(dirname "$0")"

PY=/usr/bin/python3
PACKAGES="python3-dev python3-pandas python3-numpy python3-matplotlib python3-pytest cython3 python3-setuptools libarmadillo-dev libhowardhinnant-date-dev g++ python3-scipy python3-sklearn python3-cryptography"

install_missing() {
  local missing=""
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root: apt-get install$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
}

build() {
  install_missing
  "$PY" setup.py -q build_ext --inplace
}

case "${1:-}" in
  build) build ;;
  example) build; "$PY" examples/example.py ;;
  test) build; shift; "$PY" -m pytest -q tests "$@" ;;
  *) echo "usage: bash run.sh example|test|build" >&2; exit 2 ;;
esac
