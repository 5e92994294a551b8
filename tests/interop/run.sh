#!/usr/bin/env bash
# Installs the pinned MCP SDK when missing (from the committed lock file), then runs the client.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
exec node "$here/client.mjs" "$1"
