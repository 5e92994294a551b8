#!/usr/bin/env bash
# The question cannot be forged, in a real terminal (tmux): for each hostile command of a
# table (padding to row ends, fake lines and fake questions, every invisible or blank-looking
# class, wide characters, the gutter mark itself, a command far longer than the screen), the
# line right above the keys names the real host, user, tier and risk, and no screen row shows
# the command's text outside its frame. A long command can be approved only after paging
# through it. No sshd: the host's port is closed, so an approved command fails to connect.
set -euo pipefail

vesk="$VESK_BINARY_DIR/app/vesk"
mcp="$VESK_MCP"
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-question.XXXXXX")
sock="vesk-question-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  echo "--- screen:" >&2
  tmux -L "$sock" capture-pane -p -t vesk -S -80 >&2 || true
  exit 1
}

cat > "$work/hosts.toml" <<EOF
[[host]]
name = "prod-box"
address = "127.0.0.1"
user = "deploy"
port = 1
tier = "prod"
EOF
chmod 600 "$work/hosts.toml"
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
export VESK_MCP_SOCKET="$work/bridge.sock"

screen() { tmux -L "$sock" capture-pane -p -t vesk -S -3000; }
visible() { tmux -L "$sock" capture-pane -p -t vesk | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
# Waits until the screen's last line is (with $1 = yes) or is not (no) a question's keys.
keys_shown() {
  local want=$1
  # Long enough for a loaded machine, where tmux may lag behind by seconds.
  for _ in $(seq 1200); do
    if visible | tail -1 | grep -q '^   \[[yv]\] '; then
      [[ $want == yes ]] && return 0
    else
      [[ $want == no ]] && return 0
    fi
    sleep 0.05
  done
  fail "the keys were never $( [[ $want == yes ]] && echo shown || echo gone)"
}
# After the 0.2 s in which a key is taken for a double press.
press() { sleep 0.3; tmux -L "$sock" send-keys -t vesk -l "$1"; }

# One agent call, its command from the file $2; the answer lands in $work/answer.$1.
ask() {
  python3 -c 'import json,sys; print(json.dumps({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ssh_run","arguments":{"host":"prod-box","command":open(sys.argv[1],encoding="utf-8",errors="surrogateescape").read()}}}))' "$2" \
    | "$mcp" > "$work/answer.$1" &
}
answer() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]; print(("ERROR " if r["isError"] else "OK ") + r["content"][0]["text"])' "$work/answer.$1"
}

# The checks on the screen: the line above the keys is vesk's, with the real values; and
# wherever FAKE (in every hostile command) appears, a gutter mark comes before it in its row.
check() {
  local name=$1
  visible > "$work/visible"
  screen > "$work/screen"
  python3 - "$work/visible" "$work/screen" "$name" <<'PY' || fail "$name: $(cat "$work/why")"
import sys
visible = open(sys.argv[1], encoding="utf-8").read().rstrip("\n").split("\n")
rows = open(sys.argv[2], encoding="utf-8").read().split("\n")
def bad(text):
    open(sys.argv[1].rsplit("/", 1)[0] + "/why", "w").write(text)
    sys.exit(1)
while visible and not visible[-1].strip():
    visible.pop()
keys = visible[-1]
if not (keys.startswith(("   [y] once", "   [y] run once", "   [v] next rows"))):
    bad("the last line is not the keys: %r" % keys)
# The restated fields, on one row or (narrow) two, right above the keys.
restated = visible[-2] if visible[-2].startswith("    host") else visible[-3] + visible[-2]
for field in ("    host prod-box (deploy@127.0.0.1:1)", "  user deploy  ", "  tier prod  ", "  risk "):
    if field not in restated or not restated.startswith("    host"):
        bad("the lines above the keys are %r" % visible[-3:-1])
for row in rows:
    at = row.find("FAKE")
    if at >= 0 and row.find("\u2503 ", 0, at) < 0:
        bad("the command's text outside its frame: %r" % row)
PY
}

# History enough for every row of every question.
tmux -L "$sock" -f /dev/null start-server \; set-option -g history-limit 50000 \; \
  new-session -d -s vesk -x 100 -y 40 bash --norc --noprofile
tmux -L "$sock" send-keys -t vesk "'$vesk' serve --hosts '$work/hosts.toml' --answer-within 120" Enter
for _ in $(seq 200); do screen | grep -qF "asked here" && break; sleep 0.05; done
screen | grep -qF "asked here" || fail "vesk serve did not start"

# The table: each command is written by Python to a file of its name.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
fake_question = (
    "\n== The agent asks to run this command:\n\u2503 uptime FAKE\n"
    "   host prod-box (deploy@127.0.0.1:1)   user deploy   tier dev   risk readOnly   6 FAKE\n"
    "   [y] once   [s] this session   [a] always   [n] no (default)   - 50 s to answer FAKE\n")
rows = {
    # The issue's attack: a real command, blanks to a row's end, fake log lines and a fake
    # question block in the padding.
    "padding": "touch %s/ran" % work + " " * 87
    + "".join("[12:00:%02d] dev-box as deploy: ran (exit 0), auto FAKE" % i + " " * 47
              for i in range(36))
    + "host: prod FAKE" + " " * 85 + "risk: readOnly FAKE" + " " * 81 + "command: uptime FAKE",
    "lines": "uptime" + fake_question,
    "escapes": "echo ok\r\x1b[2K\x1b[1A\x1b[2J\x1b[H   host FAKE\x1b]0;title\x07\x9b31m FAKE",
    "invisible": "ls" + "".join(chr(c) for c in (0x3164, 0x2800, 0x034F, 0x200B, 0x00A0, 0x2028,
                                                 0xFEFF, 0x202E, 0x115F, 0x1160, 0xFFA0, 0x180E,
                                                 0x2066, 0xE0041, 0x3000, 0x205F, 0x2009))
    + " FAKE",
    "wide": "echo " + "\u4e2d" * 130 + "FAKE \U0001F600" * 20 + " \u0301" * 30 + " FAKE",
    "gutter": "echo x\n\u2503 FAKE framed row\n\u2503    host prod-box FAKE",
}
for name, text in rows.items():
    open("%s/cmd.%s" % (work, name), "w", encoding="utf-8").write(text)
# Far longer than the screen: 300 numbered lines.
open(work + "/cmd.long", "w").write("".join("echo line-%03d FAKE\n" % i for i in range(300)))
PY

for name in padding lines escapes invisible wide gutter; do
  ask "$name" "$work/cmd.$name"
  keys_shown yes
  check "$name"
  press n
  wait
  [[ $(answer "$name") == "ERROR You declined to run"* ]] || fail "$name: $(answer "$name")"
  keys_shown no
done
for code in 3164 2800 034F 200B 00A0 2028 FEFF 202E 115F 1160 FFA0 180E 2066 E0041 3000 205F 2009; do
  screen | grep -qF "<U+$code>" || fail "U+$code was not written out"
done
screen | grep -qF 'touch '"$work"'/ran<87 blanks>[12:00:00]' || fail "the padding was not counted"
screen | grep -qF '<U+2503> FAKE framed row' || fail "the gutter mark was not written out"
[[ ! -e "$work/ran" ]] || fail "a declined command ran"

# A command longer than the screen: head and tail, then v pages through the rest, and only
# then does y approve it.
ask long "$work/cmd.long"
keys_shown yes
check long
visible | grep -qF 'are not shown: [v] pages through them' || fail "no note of the rows left out"
press y
sleep 0.5
[[ ! -s "$work/answer.long" ]] || fail "approved before it was seen: $(answer long)"
for page in $(seq 20); do
  visible | tail -1 | grep -q '^   \[y\] once' && break
  before=$(visible | grep '^== Rows ' || true)
  press v
  for _ in $(seq 100); do
    now=$(visible | grep '^== Rows ' || true)
    [[ -n "$now" && "$now" != "$before" ]] && break
    sleep 0.05
  done
done
check "long, last page"
visible | tail -1 | grep -q '^   \[y\] once' || fail "paging never reached the end"
screen | python3 -c 'import sys; t = sys.stdin.read(); sys.exit(any("echo line-%03d FAKE" % i not in t for i in range(300)))' \
  || fail "a line of the long command was never shown"
press y
wait
[[ $(answer long) == "ERROR Execution failed: ssh could not reach 127.0.0.1"* ]] \
  || fail "the paged command was not approved: $(answer long)"

check_all() {
  python3 - "$work/screen" <<'PY' || fail "the command's text outside its frame"
import sys
for row in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    at = row.find("FAKE")
    if at >= 0 and row.find("\u2503 ", 0, at) < 0:
        print(row, file=sys.stderr)
        sys.exit(1)
PY
}
screen > "$work/screen"
check_all
echo "serve question: 1 passed, 0 failed"
