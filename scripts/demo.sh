#!/usr/bin/env bash
# Plays a short scripted agent session over real SSH: starts a throwaway sshd on 127.0.0.1
# (keys in a scratch folder), `vesk serve` with a hosts file naming that machine three times
# (one per tier, with rules), and talks to the real vesk-mcp over its standard input and
# output as a coding agent would, printing what the agent sees after each call.
#
#   scripts/demo.sh [--approve no|yes] [BUILD_DIR]
#
# BUILD_DIR (or $VESK_BUILD_DIR) holds the built app/vesk and gateway/vesk-mcp. Nothing is
# written outside a scratch folder, which is removed at the end with everything started.
# serve has no terminal to ask on here, so by default a command that needs approval is
# declined; --approve yes approves every one unasked.
set -euo pipefail

approve=no
build="${VESK_BUILD_DIR:-}"
while (($#)); do
  case "$1" in
    --approve) approve="${2:?--approve needs yes or no}"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done
[[ -n "$build" ]] || { echo "demo: give the build folder as an argument or in VESK_BUILD_DIR" >&2; exit 2; }
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vesk="$build/app/vesk"
mcp="$build/gateway/vesk-mcp"
for binary in "$vesk" "$mcp"; do
  [[ -x "$binary" ]] || { echo "demo: $binary is missing; build first" >&2; exit 2; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")"
serve_pid=""
cleanup() {
  if [[ -n "$serve_pid" ]]; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  "$source_dir/scripts/loopback-sshd.sh" stop "$scratch/sshd" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== a throwaway sshd on 127.0.0.1"
port=$("$source_dir/scripts/loopback-sshd.sh" start "$scratch/sshd")
echo "   port $port, keys in $scratch/sshd"

cat > "$scratch/hosts.toml" <<HOSTS
# The same machine three times, once per tier.
[[host]]
name = "dev-box"
address = "127.0.0.1"
tier = "dev"
rules = [ { kind = "deny", pattern = "git push*" } ]

[[host]]
name = "stage-box"
address = "127.0.0.1"
tier = "staging"

[[host]]
name = "prod-box"
address = "127.0.0.1"
tier = "prod"
rules = [ { kind = "allow", pattern = "uptime*" } ]
HOSTS
chmod 600 "$scratch/hosts.toml"

export XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state"
export XDG_RUNTIME_DIR="$scratch/run" VESK_MCP_SOCKET="$scratch/bridge.sock"

# serve's own lines go to the same stream, marked, in order.
"$vesk" serve --hosts "$scratch/hosts.toml" --ssh-config "$scratch/sshd/ssh_config" \
  --approve "$approve" --output-limit 1024 </dev/null > >(sed -u 's/^/   [serve] /') 2>&1 &
serve_pid=$!
for _ in $(seq 200); do
  [[ -S "$VESK_MCP_SOCKET" ]] && break
  sleep 0.05
done
[[ -S "$VESK_MCP_SOCKET" ]] || { echo "demo: vesk serve did not start" >&2; exit 1; }

python3 -u - "$mcp" <<'AGENT'
import json, subprocess, sys, time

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
    time.sleep(0.1)  # lets serve's own line come first
    if "content" in result:
        text = "\n".join(part.get("text", "") for part in result["content"])
        print("   agent sees (%s):" % ("error" if result.get("isError") else "ok"))
        lines = text.removesuffix("\n").split("\n")
        if len(lines) > 16:  # the demo shows the ends and vesk's note of what it left out
            cut = [line for line in lines[6:-6] if "left out" in line]
            hidden = len(lines) - 12 - len(cut)
            lines = lines[:6] + ["(%d more lines the agent sees, not shown here)" % hidden] + cut + lines[-6:]
        for shown in lines:
            print("   | " + shown)
    elif "tools" in result:
        print("   tools offered: " + ", ".join(tool["name"] for tool in result["tools"]))
    elif "serverInfo" in result:
        print("   connected to %(name)s %(version)s" % result["serverInfo"])

def step(title):
    print("\n== " + title, flush=True)

def ssh_run(host, command):
    call("tools/call", {"name": "ssh_run", "arguments": {"host": host, "command": command}})

time.sleep(0.3)
step("agent starts vesk-mcp and says hello")
call("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                    "clientInfo": {"name": "demo", "version": "1"}})
gateway.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
call("tools/list", {})

step("list_hosts")
call("tools/call", {"name": "list_hosts", "arguments": {}})

step("ssh_run on dev-box: a read-only command (runs over SSH without asking)")
ssh_run("dev-box", "uname -s && whoami && echo $SSH_CONNECTION | cut -d' ' -f3,4")

step("ssh_run on prod-box: a dangerous command (vesk serve asks the user)")
ssh_run("prod-box", "mkdir -p /tmp/vesk-demo-build && rm -r /tmp/vesk-demo-build && echo removed")

step("ssh_run on dev-box: a command on the safety floor (hard-blocked, whatever the rules)")
ssh_run("dev-box", "sudo rm -rf /")

step('ssh_run on dev-box: a command a rule denies (rule: deny "git push*")')
ssh_run("dev-box", "git push origin main")

step("ssh_run on dev-box: a command with a lot of output (first and last KiB kept)")
ssh_run("dev-box", "seq 1 100000")

step("ssh_run on a host that is not saved")
ssh_run("db-9", "uptime")

gateway.stdin.close()
gateway.wait()
print()
AGENT
