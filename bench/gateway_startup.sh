#!/usr/bin/env bash
# Start-to-exit time of vesk-mcp for initialize + tools/list + end of input, beside `cat`
# doing the same I/O as the floor. Goal: within 3 times the floor.
# Usage: bench/gateway_startup.sh [path to vesk-mcp] [runs]
set -euo pipefail
gateway=${1:-build/default/gateway/vesk-mcp}
runs=${2:-300}
input=$(mktemp)
trap 'rm -f "$input"' EXIT
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' >"$input"

if readelf -d "$gateway" | grep -qi 'libicu'; then
  echo "FAIL: $gateway links ICU" >&2
  exit 1
fi
echo "readelf -d: no ICU library ($(readelf -d "$gateway" | grep -c NEEDED) shared libraries needed)"

# Mean wall time per run in microseconds.
measure() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" <"$input" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
measure "$gateway" >/dev/null  # warm the page cache
floor=$(measure cat)
ours=$(measure "$gateway")
ratio=$(awk -v a="$ours" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')
printf '%-10s %8s us/run\n' "cat" "$floor" "vesk-mcp" "$ours"
echo "ratio: ${ratio}x the floor (goal: at most 3x)"
