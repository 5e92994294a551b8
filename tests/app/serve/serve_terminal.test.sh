#!/usr/bin/env bash
# vesk serve in a real terminal (tmux): questions shown with every control character
# visible, answered by single keys in arrival order, the deadline, an agent that hangs up,
# and the terminal given back as it was. The agent is the real vesk-mcp; the host a real sshd.
set -euo pipefail

vesk="$VESK_BINARY_DIR/app/vesk"
mcp="$VESK_MCP"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-term.XXXXXX")
sock="vesk-test-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  bash "$VESK_SOURCE_DIR/scripts/loopback-sshd.sh" stop "$work/sshd" || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  echo "--- screen:" >&2
  tmux -L "$sock" capture-pane -p -t vesk -S -60 >&2 || true
  exit 1
}

bash "$VESK_SOURCE_DIR/scripts/loopback-sshd.sh" start "$work/sshd" >/dev/null
cat > "$work/hosts.toml" <<EOF
[[host]]
name = "prod-box"
address = "127.0.0.1"
tier = "prod"
EOF
chmod 600 "$work/hosts.toml"

export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
export VESK_MCP_SOCKET="$work/bridge.sock"

screen() { tmux -L "$sock" capture-pane -p -t vesk -S -200; }
# Waits until the screen shows $1 (a fixed string) $2 times in all.
wait_for() {
  local want=${2:-1}
  for _ in $(seq 300); do
    [[ $(screen | grep -cF -- "$1" || true) -ge $want ]] && return 0
    sleep 0.05
  done
  fail "the screen never showed '$1' ($want times)"
}
press() { sleep 0.4; tmux -L "$sock" send-keys -t vesk "$1"; }

# One agent call through vesk-mcp; its answer lands in $work/answer.$1.
ask() {
  local name=$1 command=$2
  local request
  request=$(python3 -c 'import json,sys; print(json.dumps({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ssh_run","arguments":{"host":"prod-box","command":sys.argv[1]}}}))' "$command")
  { printf '%s\n' "$request"; sleep "${3:-0}"; } | "$mcp" > "$work/answer.$name" &
  echo $! > "$work/pid.$name"  # the pipeline's last command: this call's vesk-mcp
}
# Read after `wait`: the calls run in the background.
answer() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]; print(("ERROR " if r["isError"] else "OK ") + r["content"][0]["text"])' "$work/answer.$1"
}

tmux -L "$sock" -f /dev/null new-session -d -s vesk -x 160 -y 50 bash --norc --noprofile
tmux -L "$sock" send-keys -t vesk "stty -a > $work/stty.before; '$vesk' serve --hosts '$work/hosts.toml' --ssh-config '$work/sshd/ssh_config' --answer-within 4" Enter
wait_for "asked here"

# 1. Escapes and a bidirectional override are shown, not obeyed; y runs the command once.
ask escapes $'echo visible\e[2K\r\u202e; touch '"$work/ran"
wait_for 'echo visible\e[2K\r<U+202E>; touch'
me=$(id -un)
screen | grep -qE "^    host prod-box \($me@127.0.0.1:[0-9]+\)  user $me  tier prod  risk mutating" \
  || fail "host, user, tier and risk are not shown"
press y
wait
[[ $(answer escapes) == "OK visible"* ]] || fail "approved command did not run: $(answer escapes)"
[[ -e "$work/ran" ]] || fail "the approved command left no trace"

# 2. Questions wait their turn; n declines the first, y approves the second.
ask first "touch $work/first"
wait_for "touch $work/first"
ask second "touch $work/second"
wait_for "1 more waiting"
screen | grep -qF "touch $work/second" && fail "the second question showed before the first was answered"
press n
wait_for "touch $work/second"
press y
wait
[[ $(answer first) == "ERROR You declined to run 'touch $work/first' on prod-box." ]] || fail "first: $(answer first)"
[[ $(answer second) == "OK (no output)" ]] || fail "second: $(answer second)"
[[ ! -e "$work/first" && -e "$work/second" ]] || fail "the answers went to the wrong commands"

# 3. No answer within the deadline: declined, saying so.
ask late "touch $work/late"
wait_for "touch $work/late"
wait
[[ $(answer late) == "ERROR No answer came within 4 s, so 'touch $work/late' was not run on prod-box." ]] \
  || fail "deadline: $(answer late)"

# 4. The agent hangs up while its question waits: withdrawn within a second, never run.
ask gone "touch $work/gone" 30
wait_for "touch $work/gone"
# Only this call's vesk-mcp: other tests may run theirs meanwhile.
kill -KILL "$(cat "$work/pid.gone")"
wait_for "withdrawn: the agent is gone"
wait 2>/dev/null || true
press y
sleep 0.5
[[ ! -e "$work/gone" ]] || fail "a withdrawn command ran"

# 5. s approves this exact command for the session: the second time it runs unasked.
ask session "touch $work/session"
wait_for "touch $work/session"
press s
wait
ask again "touch $work/session"
wait
[[ $(answer again) == "OK (no output)" ]] || fail "session approval: $(answer again)"
[[ $(screen | grep -c "^┃ touch $work/session") -eq 1 ]] || fail "a question was asked again"
[[ $(grep -c '"approval":"session"' "$work/state/vesk/audit.jsonl") -eq 2 ]] \
  || fail "not run as approved for the session"

# 6. Ctrl-C stops serve, which gives the terminal back as it was and removes its socket.
tmux -L "$sock" send-keys -t vesk C-c
sleep 0.5
tmux -L "$sock" send-keys -t vesk "stty -a > $work/stty.after; echo serve-ended" Enter
wait_for "serve-ended" 2
diff "$work/stty.before" "$work/stty.after" >&2 || fail "terminal modes were not restored"
[[ ! -e "$VESK_MCP_SOCKET" ]] || fail "the socket outlived serve"
grep -q '"approval":"withdrawn"' "$work/state/vesk/audit.jsonl" || fail "withdrawal not audited"
echo "serve terminal: 1 passed, 0 failed"
