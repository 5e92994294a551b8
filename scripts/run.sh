#!/usr/bin/env bash
# The main job: builds vesk and vesk-mcp, then plays a scripted agent session through the
# real vesk-mcp against `vesk serve` and a throwaway sshd on 127.0.0.1. Installs missing
# Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vesk vesk-mcp
exec scripts/demo.sh "$@" build/default
