#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan + UBSan) and runs each from its seeds for
# SECONDS seconds (default 60), two at a time; any crash fails the run and leaves its input
# under build/fuzz-runs/. `scripts/fuzz.sh 30 AgentSignature_toml` runs the targets named.
# The seed is fixed, so a run is the start of any longer run from the same corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=build/fuzz-runs
mkdir -p "$work"
if [ $# -gt 0 ]; then
  targets=$(printf 'fuzz_%s\n' "$@")
else
  targets=$(ls build/fuzz/fuzz/ | grep '^fuzz_' | grep -v '\.')
fi
for target in $targets; do
  name=${target#fuzz_}
  mkdir -p "$work/$name"
  cp -r fuzz/corpus/"$name"/. "$work/$name/" 2>/dev/null || true
  echo "$target"
done | xargs -P 2 -I{} sh -c '
  name=$(echo {} | sed "s/^fuzz_//")
  cd "'"$work"'"
  if ../fuzz/fuzz/{} -seed=1 -max_total_time='"$seconds"' -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=0 -artifact_prefix="$name-" "$name" > {}.log 2>&1; then
    echo "fuzz {}: ok"
  else
    echo "fuzz {}: FAILED"; tail -40 {}.log; exit 255
  fi'
echo "fuzzing passed"
