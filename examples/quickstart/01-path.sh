# From the project's root, after `bash scripts/build.sh tolv-mgr tolv-queue`:
export PATH="$PWD/${TOLV_BUILD_DIR:-build}/apps/tolv-mgr:$PWD/${TOLV_BUILD_DIR:-build}/examples:$PATH"
examples="$PWD/examples"
