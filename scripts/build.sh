#!/usr/bin/env bash
# Configures and builds everything (program, tests, benchmarks) into build/ or $TOLV_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLV_BUILD_DIR:-build}
extra=()
if [[ "${TOLV_SANITIZE:-0}" == "1" ]]; then extra+=(-DTOLV_SANITIZE=ON); fi
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)"
