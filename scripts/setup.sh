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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages with apt-get (with what they need, a few minutes on a fresh machine): ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: apt-get update"
  "${sudo_cmd[@]}" apt-get update -qq
  # One line per package set up, so that a long install shows its progress; errors stay on
  # standard error.
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" |
    awk '/^Setting up / { print "setup:   " $0; fflush() }'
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
  npm ci --ignore-scripts --no-audit --no-fund --engine-strict --loglevel=warn
  echo "$want" > "$stamp"
fi
