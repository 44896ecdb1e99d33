#!/usr/bin/env bash
# Set-up, build and run on a Debian machine.
#   bash run.sh example   installs what is missing, builds, runs the example
#   bash run.sh test      installs what is missing, builds, runs the test suite
#   bash run.sh build     installs what is missing and builds in place
#   bash run.sh sanitize address|thread [pytest arguments]
#                         the suite (or the named tests) on an AddressSanitizer/
#                         UBSan or a ThreadSanitizer build, made in a copy of the tree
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

sanitize() {
  install_missing
  local kind="${1:-}" flags lib dir
  shift || true
  case "$kind" in
    address) flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
             lib="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
             # Python objects from malloc, so that a use of a freed one shows.
             export PYTHONMALLOC=malloc ;;
    thread) flags="-fsanitize=thread"; lib="$(gcc -print-file-name=libtsan.so)" ;;
    *) echo "usage: bash run.sh sanitize address|thread [pytest arguments]" >&2; exit 2 ;;
  esac
  [ $# -gt 0 ] || set -- tests
  dir="$(mktemp -d)"
  git ls-files -z | xargs -0 cp --parents -t "$dir"
  cd "$dir"
  TESSIVAR_CFLAGS="$flags -g -O1" TESSIVAR_LDFLAGS="$flags" "$PY" setup.py -q build_ext --inplace
  # The interpreter is not built with the sanitizer: its runtime is preloaded.
  # A report fails the run; the interpreter's own allocations are not leaks of ours.
  TESSIVAR_CFLAGS="$flags -g -O1" TESSIVAR_LDFLAGS="$flags" LD_PRELOAD="$lib" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:suppressions=$dir/tests/asan.supp" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="halt_on_error=0:exitcode=66:suppressions=$dir/tests/tsan.supp" \
    MPLBACKEND=Agg "$PY" -m pytest -q "$@"
}

case "${1:-}" in
  build) build ;;
  example) build; "$PY" examples/example.py ;;
  test) build; shift; "$PY" -m pytest -q tests "$@" ;;
  sanitize) shift; sanitize "$@" ;;
  *) echo "usage: bash run.sh example|test|build|sanitize" >&2; exit 2 ;;
esac
