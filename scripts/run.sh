#!/usr/bin/env bash
# The main job: builds vesk-mcp and the demo application side, then plays a short scripted
# agent session through the real gateway. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
export VESK_BUILD_DIR=$PWD/build/default
if [ -x scripts/demo.sh ]; then
  exec scripts/demo.sh
fi

# Until the application side exists: the gateway answering initialize and tools/list.
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' |
  tee /dev/stderr | "$VESK_BUILD_DIR/gateway/vesk-mcp"
