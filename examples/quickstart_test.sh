#!/usr/bin/env bash
# The README's quick start, run as the README shows it: every file under examples/quickstart/
# must appear verbatim as a ```sh block of README.md, and the files run in order in one shell
# against a real `tolv-mgr serve` whose home, runtime directory and working directory are
# temporary. Usage: quickstart_test.sh SOURCE_DIR BUILD_DIR_RELATIVE_TO_SOURCE_DIR
set -euo pipefail
src=$1
build_rel=$2
examples="$src/examples/quickstart"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every example file is a block of the README.
mkdir "$tmp/blocks"
awk -v dir="$tmp/blocks" '
  /^```sh$/ { inside = 1; n++; file = sprintf("%s/%03d", dir, n); printf "" > file; next }
  /^```$/   { if (inside) { inside = 0; close(file) } next }
  inside    { print >> file }' "$src/README.md"
for example in "$examples"/*.sh; do
  found=0
  for block in "$tmp"/blocks/*; do
    if cmp -s "$example" "$block"; then found=1; break; fi
  done
  if ((found == 0)); then
    echo "FAIL: README.md has no \`\`\`sh block equal to ${example#"$src"/}"
    exit 1
  fi
done

# The producer runs the README's INSERT statement: every line of its ```sql block but the
# comments is a line of the producer's source.
awk '/^```sql$/ { inside = 1; next } /^```$/ { inside = 0 } inside && !/^--/' "$src/README.md" > "$tmp/insert.sql"
if [[ ! -s $tmp/insert.sql ]]; then
  echo "FAIL: README.md has no \`\`\`sql block"
  exit 1
fi
while IFS= read -r line; do
  if ! grep -qF -- "$line" "$src/examples/producer/tolv_queue.cpp"; then
    echo "FAIL: examples/producer/tolv_queue.cpp does not run the README's statement line: $line"
    exit 1
  fi
done < "$tmp/insert.sql"

# The examples in order, in one shell: the first in the project's root, the rest in a
# working directory of their own. Whatever happens, the host started here is stopped.
mkdir -p "$tmp/home" "$tmp/work"
mkdir -m 700 "$tmp/run"
script="$tmp/quickstart.sh"
{
  echo 'set -euo pipefail'
  echo 'trap '\''if [ -n "${serve_pid:-}" ]; then kill "$serve_pid" 2>/dev/null || true; fi'\'' EXIT'
  echo 'trap '\''exit 1'\'' TERM INT'
  echo "cd '$src'"
  for example in "$examples"/*.sh; do
    echo "echo '>>> ${example##*/}'"
    cat "$example"
    if [[ ${example##*/} == 1-* ]]; then echo "cd '$tmp/work'"; fi
    if [[ ${example##*/} == 5-* ]]; then
      # Beyond the README: a payload that is not an IngestJob ends "blocked".
      echo 'bad=$(printf "not an IngestJob" | tolv-queue "$queue" encode)'
      echo 'echo "not an IngestJob: $(tolv-queue --wait "$queue" "$bad")"'
    fi
    if [[ ${example##*/} == 6-* ]]; then
      echo 'curl -sSf -o dashboard.html "http://127.0.0.1:$port/" && grep -qi "<!doctype html" dashboard.html && echo "dashboard page served"'
    fi
  done
} > "$script"

# A clean environment: the defaults, under a temporary home. Port 0 only so that parallel
# runs never meet; the examples read the bound port from the port file either way.
status=0
out=$(env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" TOLV_BUILD_DIR="$build_rel" \
        TOLV_MGR_HTTP_PORT=0 timeout 360 bash "$script" 2>&1) || status=$?
echo "$out"
if ((status != 0)); then
  echo "FAIL: the quick start exited with $status"
  cat "$tmp/work/serve.log" 2>/dev/null || true
  exit 1
fi

expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL: the quick start's output lacks: $1"
    exit 1
  fi
}
expect "tolv-mgr: resident host serving (HTTP :"
expect "\"detail\":\"provisioned GLK estate 'Notes'\""
expect "\"detail\":\"provisioned GLK estate 'Inbox'\""
# The job's signal, printed by tolv-queue --wait on a line of its own.
if ! grep -qx 'done' <<<"$out"; then
  echo "FAIL: the queued text did not end \"done\""
  exit 1
fi
expect 'not an IngestJob: blocked'
expect '"estateName":"Inbox"'
expect '"estateName":"Notes"'
expect 'dashboard page served'
expect "\"detail\":\"destroyed 'Inbox'\""
echo "PASS"
