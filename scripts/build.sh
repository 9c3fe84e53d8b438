#!/usr/bin/env bash
# Configures and builds into build/ or $TOLV_BUILD_DIR: everything (program, tests, benchmarks),
# or only the targets named as arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLV_BUILD_DIR:-build}
extra=()
if [[ "${TOLV_SANITIZE:-0}" == "1" ]]; then extra+=(-DTOLV_SANITIZE=ON); fi
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
