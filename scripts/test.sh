#!/usr/bin/env bash
# One command from a fresh machine to a full test run: install, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
TOLV_SETUP_BROWSER=1 bash scripts/setup.sh
bash scripts/build.sh
build_dir=${TOLV_BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
