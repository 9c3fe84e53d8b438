#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test tolv-mgr.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libssl-dev libicu-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # WordNet's morphological exception lists, read by the lattice data generator
  wordnet-base
  # gzip reading for the corpus benchmark's English texts (changelogs, manual pages)
  zlib1g-dev
  # The README's quick start (and the test that runs it): HTTP with curl, the control pipe
  # with netcat, a token from openssl; its Python producer
  curl netcat-openbsd openssl python3
)
# Node.js may come from elsewhere than Debian (its own npm bundled); only a machine without
# the commands gets Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
# The browser tests drive Debian's Chromium; only the test command asks for it.
if [[ "${TOLV_SETUP_BROWSER:-0}" == "1" ]]; then
  packages+=(chromium)
fi

source scripts/progress.sh
show_line() { printf '%s\n' "$1"; }
# apt-get update: a line per package list fetched or found current (the others hidden: status 1).
update_line() {
  case $1 in
    Get:* | Hit:* | Err:* | Fetched*) printf 'setup:   %s\n' "$1" ;;
    *) return 1 ;;
  esac
}
# apt-get install: its plan, then each package it downloads, unpacks and sets up with its count
# ("Get:5 http://deb.debian.org/debian bookworm/main amd64 cmake amd64 3.25.1-1 [8,692 kB]");
# the other lines hidden (status 1).
to_install='?' downloaded=0 unpacked=0 set_up=0
install_line() {
  local words=() size
  read -ra words <<<"$1"
  case $1 in
    *' upgraded, '*' newly installed, '*)
      # "4 upgraded, 250 newly installed, [1 reinstalled, ]0 to remove and 0 not upgraded."
      to_install=$((words[0] + words[2]))
      if [[ ${words[6]:-} == reinstalled, ]]; then to_install=$((to_install + words[5])); fi
      printf 'setup:   %s\n' "$1"
      ;;
    'Need to get '* | Fetched* | 'Processing triggers for '*) printf 'setup:   %s\n' "$1" ;;
    Get:*)
      downloaded=$((downloaded + 1))
      if ((${#words[@]} >= 8)) && [[ $1 == *']' ]]; then
        size=${1##*[}
        printf 'setup:   downloading %d/%s: %s %s (%s)\n' "$downloaded" "$to_install" "${words[4]}" "${words[6]}" "${size%]}"
      else
        printf 'setup:   downloading %d/%s: %s\n' "$downloaded" "$to_install" "${1#Get:* }"
      fi
      ;;
    'Unpacking '*)
      unpacked=$((unpacked + 1))
      printf 'setup:   unpacking %d/%s: %s\n' "$unpacked" "$to_install" "${words[1]:-}"
      ;;
    'Setting up '*)
      set_up=$((set_up + 1))
      printf 'setup:   setting up %d/%s: %s\n' "$set_up" "$to_install" "${words[2]:-}"
      ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    # Checked before anything is done: a minimal Debian has no sudo.
    if ! command -v sudo >/dev/null 2>&1; then
      {
        echo "setup: installing the ${#missing[@]} missing Debian packages needs root, and there is no sudo here; as root, run:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        echo "setup: then run this command again"
      } >&2
      exit 1
    fi
    sudo_cmd=(sudo)
    # Asked here, before any output is filtered: a password prompt must not sit among the
    # progress lines.
    echo "setup: installing packages needs root: apt-get runs with sudo"
    sudo -v
  fi
  echo "setup: installing ${#missing[@]} Debian packages with apt-get (with what they need, some 11 minutes on a fresh machine, more on a slow network): ${missing[*]}"
  # The filters below read apt's own words, so apt speaks English; sudo would drop a variable
  # exported here, env passes it through.
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get)
  echo "setup: apt-get update"
  "${apt[@]}" update -q | relay_lines "setup:   apt-get update is still at work" update_line
  # One line per package downloaded, unpacked and set up, each with its count, as apt writes
  # them (it runs dpkg on a terminal of its own, so dpkg's lines come as they happen); errors
  # stay on standard error.
  "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" |
    relay_lines "setup:   apt-get is still at work" install_line
else
  echo "setup: the ${#packages[@]} Debian packages it needs are installed"
fi

# Pinned third-party sources (SQLCipher amalgamation, three.js, the browser driver):
# fetched with integrity checks, none of their install scripts run. The pins run on Debian 12's
# Node.js 18; a Node they do not support fails here (engine-strict) rather than deep inside the
# browser test, and npm's other warnings stay visible.
stamp=node_modules/.tolv-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  echo "setup: fetching the pinned sources (SQLCipher, three.js, the browser driver): npm ci --ignore-scripts"
  npm ci --ignore-scripts --no-audit --no-fund --engine-strict --loglevel=warn |
    relay_lines "setup:   npm ci is still fetching" show_line
  echo "$want" > "$stamp"
fi
