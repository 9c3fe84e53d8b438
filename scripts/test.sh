#!/usr/bin/env bash
# One command from a fresh machine to a full test run: install, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
TOLV_SETUP_BROWSER=1 bash scripts/setup.sh
# What the tests need (the benchmarks are built by `bash scripts/build.sh`, not run here).
bash scripts/build.sh all
build_dir=${TOLV_BUILD_DIR:-build}
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
