#!/usr/bin/env bash
# Every setting the program reads from its environment has a row in the README's environment
# table, or, if it is for tests only, in the test-only table of docs/development.md (and not in
# the README's). Usage: readme_environment_test.sh SOURCE_DIR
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
# The rows of docs/development.md's table under "## Test-only settings".
test_only=$(awk '/^## / { inside = ($0 == "## Test-only settings") } inside && /^\| `/' docs/development.md)
for name in $names; do
  in_readme=0 in_tests=0
  if grep -qF "| \`$name\` |" README.md; then in_readme=1; fi
  if grep -qF "| \`$name\` |" <<<"$test_only"; then in_tests=1; fi
  if ((in_readme && in_tests)); then
    echo "FAIL: $name is for tests only (docs/development.md) but also in README.md's table"
    status=1
  elif ((!in_readme && !in_tests)); then
    echo "FAIL: README.md's environment table has no row for $name (nor docs/development.md's test-only table)"
    status=1
  fi
done
if ((status == 0)); then echo "PASS: $(wc -w <<<"$names") settings documented"; fi
exit $status
