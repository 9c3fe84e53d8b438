#!/usr/bin/env bash
# One command from a fresh machine to a running program: install, build, start the resident host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh tolv-mgr >/dev/null
exec "${TOLV_BUILD_DIR:-build}/apps/tolv-mgr/tolv-mgr" "${@:-serve}"
