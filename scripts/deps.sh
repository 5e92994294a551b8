#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and CI need, when they are missing.
# Safe to run again: packages already present are left alone and nothing is fetched.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libicu-dev nlohmann-json3-dev libasio-dev libtomlplusplus-dev libssl-dev libssh-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev clang-format-19
  openssh-client openssh-server procps python3 nodejs npm bash tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# A machine may carry its own node and python outside dpkg; those serve as well.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs|npm) command -v node >/dev/null && command -v npm >/dev/null && continue ;;
    python3) command -v python3 >/dev/null && continue ;;
  esac
  filtered+=("$p")
done

if ((${#filtered[@]})); then
  echo "deps: installing ${filtered[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi
