#!/usr/bin/env bash
# A throwaway OpenSSH server on 127.0.0.1 for the tests, the benchmarks and the demo. Nothing
# listens beyond loopback and nothing outside DIR is touched (but /run/sshd, which sshd needs
# when started as root).
#
#   scripts/loopback-sshd.sh start DIR [PORT]   keys, configs, sshd; prints the port
#   scripts/loopback-sshd.sh stop DIR           stops that sshd and every session it serves
#
# DIR then holds:
#   ssh_config      for ssh -F: the user, the port, the user key and DIR/known_hosts
#   id_ed25519      the user's key (no passphrase), authorised for the user running this
#   known_hosts     the host key under [127.0.0.1]:PORT and [localhost]:PORT
#   home            HOME in the sessions (empty: no start-up files of the user's run)
#   sshd.pid sshd.log sshd_config host_ed25519
#
# LOOPBACK_SSHD_OPTIONS, when set, holds extra sshd_config lines put before the usual ones:
# sshd keeps the first value it reads for a keyword, so they win (AllowUsers lines add up).
# No Match blocks there.
set -euo pipefail

command=${1:?start or stop}
dir=${2:?the folder to work in}
sshd=/usr/sbin/sshd

case "$command" in
  stop)
    if [[ -s "$dir/sshd.pid" ]]; then
      pid=$(cat "$dir/sshd.pid")
      # Sessions outlive the listener, so they go first: frozen until none is added (a
      # process frozen cannot fork), then all killed at once.
      tree() { local child; for child in $(pgrep -P "$1"); do tree "$child"; echo "$child"; done; }
      sessions=""
      for _ in 1 2 3 4 5; do
        found=$(tree "$pid")
        [[ "$found" == "$sessions" ]] && break
        sessions=$found
        [[ -z "$sessions" ]] || kill -STOP $sessions 2>/dev/null || true
      done
      [[ -z "$sessions" ]] || kill -KILL $sessions 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$dir/sshd.pid"
    fi
    exit 0
    ;;
  start) ;;
  *) echo "loopback-sshd: start or stop" >&2; exit 2 ;;
esac

[[ -x "$sshd" ]] || { echo "loopback-sshd: $sshd is not installed (package openssh-server)" >&2; exit 3; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
chmod 700 "$dir"
if [[ "$(id -u)" -eq 0 && ! -d /run/sshd ]]; then
  mkdir -p /run/sshd && chmod 755 /run/sshd
fi

[[ -f "$dir/host_ed25519" ]] || ssh-keygen -q -t ed25519 -N '' -C loopback-host -f "$dir/host_ed25519"
[[ -f "$dir/id_ed25519" ]] || ssh-keygen -q -t ed25519 -N '' -C loopback-user -f "$dir/id_ed25519"
cp "$dir/id_ed25519.pub" "$dir/authorized_keys"
mkdir -p "$dir/home"

port=${3:-}
if [[ -z "$port" ]]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
user=$(id -un)

{
if [[ -n "${LOOPBACK_SSHD_OPTIONS:-}" ]]; then
  printf '%s\n' "$LOOPBACK_SSHD_OPTIONS"
fi
cat <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
MaxStartups 200
MaxSessions 64
# Sessions get DIR/home as HOME (the working directory stays the user's home), so that the
# user's own start-up files never run here: slow ones, or one waiting on a lock that a session
# killed by a test left behind, would hold every login up.
SetEnv HOME=$dir/home
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
} > "$dir/sshd_config"

hostkey=$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")
printf '[127.0.0.1]:%s %s\n[localhost]:%s %s\n' "$port" "$hostkey" "$port" "$hostkey" > "$dir/known_hosts"

cat > "$dir/ssh_config" <<EOF
Host *
  User $user
  Port $port
  IdentityFile $dir/id_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  LogLevel ERROR
EOF

"$sshd" -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 < /dev/null &
pid=$!
# sshd writes its pid file only once it listens; a test may read it before then.
echo "$pid" > "$dir/sshd.pid"
for _ in $(seq 250); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "$port"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
echo "loopback-sshd: sshd did not start; its log:" >&2
cat "$dir/sshd.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
