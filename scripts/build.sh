#!/usr/bin/env bash
# Configures and builds into build/ or $TOLV_BUILD_DIR: everything (program, tests, benchmarks),
# or only the targets named as arguments (`all` is the program, tools and tests). TOLV_SANITIZE=1
# (or 0), when set, switches AddressSanitizer and UndefinedBehaviorSanitizer on (or off), also on
# a tree configured before; unset, a tree keeps what it was configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLV_BUILD_DIR:-build}
extra=()
if [[ -n "${TOLV_SANITIZE:-}" ]]; then
  if [[ "$TOLV_SANITIZE" == "1" || "$TOLV_SANITIZE" == "ON" ]]; then want=ON; else want=OFF; fi
  extra+=(-DTOLV_SANITIZE=$want)
  have=$(sed -n 's/^TOLV_SANITIZE:BOOL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  if [[ -f "$build_dir/build.ninja" && "$have" != "$want" ]]; then
    echo "build: TOLV_SANITIZE=$want on $build_dir (was ${have:-unset}); reconfiguring" >&2
    cmake -S . -B "$build_dir" "${extra[@]}" >/dev/null
  fi
fi
if [[ ! -f "$build_dir/build.ninja" ]]; then
  echo "build: configuring $build_dir/ (cmake)"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
fi
# No targets named: everything, the benchmarks (not part of `all`) included.
targets=()
for t in "$@"; do targets+=(--target "$t"); done
if [[ $# -eq 0 ]]; then
  targets=(--target all)
  if grep -q '^TOLV_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then targets+=(--target benchmarks); fi
fi
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
