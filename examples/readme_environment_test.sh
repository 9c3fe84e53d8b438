#!/usr/bin/env bash
# Every setting the program reads from its environment has a row in the README's environment
# table. Usage: readme_environment_test.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
names=$(grep -rhoE '"(TOLV_[A-Z0-9_]+|TOLVANE_[A-Z0-9_]+|OVRA_[A-Z0-9_]+|LATTICE_[A-Z0-9_]+)"' \
          apps/tolv-mgr/src packages --include='*.cpp' --include='*.hpp' --exclude-dir=tests | tr -d '"' | sort -u)
if [[ -z $names ]]; then
  echo "FAIL: no environment settings found in the sources"
  exit 1
fi
status=0
for name in $names; do
  if ! grep -qF "| \`$name\` |" README.md; then
    echo "FAIL: README.md's environment table has no row for $name"
    status=1
  fi
done
if ((status == 0)); then echo "PASS: $(wc -w <<<"$names") settings documented"; fi
exit $status
