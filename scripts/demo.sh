#!/usr/bin/env bash
# Plays a short scripted agent session: starts the demo application side, talks to the real
# vesk-mcp over its standard input and output as a coding agent would, and prints what the
# agent sees after each call.
#
#   scripts/demo.sh [--approve yes|no] [BUILD_DIR]
#
# BUILD_DIR (or $VESK_BUILD_DIR) holds the built gateway/vesk-mcp and examples/vesk-demo-app.
# The socket and token live in a scratch folder, never in ~/.cache. Without --approve the
# application has no terminal to ask on, so a command that needs approval is declined.
set -euo pipefail

approve=""
build="${VESK_BUILD_DIR:-}"
while (($#)); do
  case "$1" in
    --approve) approve="${2:?--approve needs yes or no}"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
if [[ -z "$build" ]]; then
  echo "demo: give the build folder as an argument or in VESK_BUILD_DIR" >&2
  exit 2
fi
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mcp="$build/gateway/vesk-mcp"
app="$build/examples/vesk-demo-app"
for binary in "$mcp" "$app"; do
  [[ -x "$binary" ]] || { echo "demo: $binary is missing; build first" >&2; exit 2; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-session.XXXXXX")"
export VESK_MCP_SOCKET="$scratch/bridge.sock"
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The application's own lines ("[app] ...") go to the same stream, in order.
app_args=(--hosts "$source_dir/examples/demo-hosts.json")
[[ -n "$approve" ]] && app_args+=(--approve "$approve")
"$app" "${app_args[@]}" </dev/null 2>&1 &
app_pid=$!
for _ in $(seq 200); do
  [[ -s "$VESK_MCP_SOCKET.token" ]] && break
  kill -0 "$app_pid" 2>/dev/null || { echo "demo: the application did not start" >&2; exit 1; }
  sleep 0.05
done
[[ -s "$VESK_MCP_SOCKET.token" ]] || { echo "demo: no token file appeared" >&2; exit 1; }

# The agent's side of the session: one vesk-mcp process, one JSON-RPC line per call.
python3 -u - "$mcp" <<'AGENT'
import json, subprocess, sys

gateway = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, encoding="utf-8")
next_id = 0

def call(method, params):
    global next_id
    next_id += 1
    line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
    gateway.stdin.write(line + "\n")
    gateway.stdin.flush()
    result = json.loads(gateway.stdout.readline()).get("result", {})
    if "content" in result:
        text = "\n".join(part.get("text", "") for part in result["content"])
        print("   agent sees (%s):" % ("error" if result.get("isError") else "ok"))
        for shown in text.removesuffix("\n").split("\n"):
            print("   | " + shown)
    elif "tools" in result:
        print("   tools offered: " + ", ".join(tool["name"] for tool in result["tools"]))
    elif "serverInfo" in result:
        print("   connected to %(name)s %(version)s" % result["serverInfo"])

def step(title):
    print("\n== " + title)

def ssh_run(host, command):
    call("tools/call", {"name": "ssh_run", "arguments": {"host": host, "command": command}})

step("agent starts vesk-mcp and says hello")
call("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                    "clientInfo": {"name": "demo", "version": "1"}})
gateway.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
call("tools/list", {})

step("list_hosts")
call("tools/call", {"name": "list_hosts", "arguments": {}})

step("ssh_run on dev-box: a read-only command (runs without asking)")
ssh_run("dev-box", "uname -s && whoami && ls -la | wc -l")

step("ssh_run on dev-box: a dangerous command (the application asks the user)")
ssh_run("dev-box", "mkdir -p build && rm -r build && echo removed build")

step("ssh_run on dev-box: a command on the safety floor (hard-blocked, whatever the rules)")
ssh_run("dev-box", "sudo rm -rf /")

step('ssh_run on dev-box: a command a rule denies (rule: deny "git push*")')
ssh_run("dev-box", "git push origin main")

gateway.stdin.close()
gateway.wait()
print()
AGENT
