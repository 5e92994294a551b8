#!/usr/bin/env bash
# The main job: builds vesk-mcp and the demo application side, then plays a short scripted
# agent session through the real gateway. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
export VESK_BUILD_DIR=$PWD/build/default
exec scripts/demo.sh
