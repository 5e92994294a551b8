#!/usr/bin/env bash
# Builds and runs every test of a preset (default: "default"; also "asan"), or of several in
# turn: `scripts/test.sh default asan`. Installs missing Debian packages first.
# With several presets, the next one builds (at a lower priority) while the tests of the one
# before run: the tests mostly wait on ssh and leave the cores to the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -gt 0 ]] || set -- default
scripts/deps.sh
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}
build "$1"
while [[ $# -gt 0 ]]; do
  preset=$1
  shift
  next=""
  if [[ $# -gt 0 ]]; then
    mkdir -p build
    nice -n 19 bash -c "set -e; $(declare -f build); build $1" > "build/$1.log" 2>&1 &
    next=$!
  fi
  status=0
  ctest --preset "$preset" || status=$?
  if [[ -n $next ]]; then
    wait "$next" || { cat "build/$1.log"; echo "the $1 build failed" >&2; exit 1; }
  fi
  [[ $status -eq 0 ]] || exit "$status"
done
