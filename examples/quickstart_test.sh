#!/usr/bin/env bash
# The README's quick start, run as the README shows it: every file under examples/quickstart/
# must appear verbatim as a ```sh block of README.md, and the files run in order in one shell,
# in the project's root, under a temporary home and runtime directory, beside another
# `tolv-mgr serve` that runs on that home's defaults as `bash scripts/run.sh` would start it.
# The quick start's own host must start and answer beside it, the other host must still serve
# afterwards, and the project's tree must be as it was (no file written into it).
# Usage: quickstart_test.sh SOURCE_DIR BUILD_DIR_RELATIVE_TO_SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/serving_port.sh"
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

# The examples in order, in one shell, in the project's root. Whatever happens, the host
# started here is stopped.
mkdir -p "$tmp/home" "$tmp/tmp"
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
    if [[ ${example##*/} == 05-* ]]; then
      # Beyond the README: a payload that is not an IngestJob ends "blocked".
      echo 'bad=$(printf "not an IngestJob" | tolv-queue "$queue" encode)'
      echo 'code=0; signal=$(tolv-queue --wait "$queue" "$bad") || code=$?'
      echo 'echo "not an IngestJob: $signal, exit $code"'
    fi
    if [[ ${example##*/} == 08-* ]]; then
      # Read whole before grep: grep -q leaving early would fail curl's write under pipefail.
      echo 'page=$(curl -sSf "http://127.0.0.1:$port/") && grep -qi "<!doctype html" <<<"$page" && echo "dashboard page served"'
    fi
    if [[ ${example##*/} == 11-* ]]; then
      echo 'echo "files left of the removed estate: $(ls -A "$estates" | grep -c -- "$id" || true)"'
      echo 'echo "files left in the estates directory: $(ls -A "$estates" | tr "\n" " ")"'
    fi
  done
} > "$script"

# A socket file left by a host killed long ago, for another store, in the user's runtime
# directory: nothing the quick start does may trip over it.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
  "$tmp/run/tolvane-mgr-0000000000000000.sock"
touch -d '1 hour ago' "$tmp/run/tolvane-mgr-0000000000000000.sock"

# A clean environment: the defaults, under a temporary home (and temporary files under the
# test's own directory).
user_env=(env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp/tmp" TOLV_BUILD_DIR="$build_rel")

# The host `bash scripts/run.sh` starts: serve on the user's defaults (port 4200, or the next
# free one). Port 0 would never clash with anything; the default is what a user has.
"${user_env[@]}" "$src/$build_rel/apps/tolv-mgr/tolv-mgr" serve 2> "$tmp/beside.log" &
beside_pid=$!
trap 'kill "$beside_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
beside_port=$(serving_port "$tmp/beside.log" "$beside_pid")
if [[ -z $beside_port ]]; then
  cat "$tmp/beside.log"
  echo "FAIL: the host beside the quick start did not start"
  exit 1
fi
echo "beside the quick start: a host serving on port $beside_port"

# What the project's tree holds before, to compare after.
tree_state() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" status --porcelain --untracked-files=all
  fi
  ls -A "$src"
}
tree_before=$(tree_state)

status=0
out=$(cd "$src" && "${user_env[@]}" timeout 360 bash "$script" 2>&1) || status=$?
echo "$out"
if ((status != 0)); then
  echo "FAIL: the quick start exited with $status"
  cat "$tmp"/tmp/*/serve.log 2>/dev/null || true
  exit 1
fi

expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL: the quick start's output lacks: $1"
    exit 1
  fi
}
expect "tolv-mgr: resident host serving (HTTP :"
# The URL printed is the one its own serve reported, and not the other host's.
port=$(sed -n 's/^tolv-mgr: resident host serving (HTTP :\([0-9]*\))$/\1/p' <<<"$out")
expect "dashboard: http://127.0.0.1:$port/"
if [[ $port == "$beside_port" ]]; then
  echo "FAIL: the quick start's host reported the other host's port $port"
  exit 1
fi
expect "\"detail\":\"provisioned GLK estate 'Notes'\""
expect "\"detail\":\"provisioned GLK estate 'Inbox'\""
# The job's signal, printed by tolv-queue --wait on a line of its own.
if ! grep -qx 'done' <<<"$out"; then
  echo "FAIL: the queued text did not end \"done\""
  exit 1
fi
expect 'not an IngestJob: blocked, exit 3'
expect '"estateName":"Inbox"'
expect '"estateName":"Notes"'
expect 'dashboard page served'
expect 'doc-2: done'
# Chunks per source, read inside the estate: the text from the shell and the one from Python.
expect "$(printf 'doc-1\t1')"
expect "$(printf 'doc-2\t1')"
expect "\"detail\":\"destroyed 'Notes'\""
expect "\"detail\":\"destroyed 'Inbox'\""
# Both estates listed by storage id with their uuid and name, after the host has stopped.
if ! grep -qE $'^[0-9a-f-]{36}\t[0-9a-f-]{36}\tNotes$' <<<"$out" || ! grep -qE $'^[0-9a-f-]{36}\t[0-9a-f-]{36}\tInbox$' <<<"$out"; then
  echo "FAIL: the storage ids of Notes and Inbox were not listed"
  exit 1
fi
expect 'files left of the removed estate: 0'
# The key stays: the other estate's files need it.
if ! grep -q '^files left in the estates directory: .*db\.key' <<<"$out"; then
  echo "FAIL: db.key did not stay"
  exit 1
fi
# The other host still serves, and the project's tree is as it was.
if ! kill -0 "$beside_pid" 2>/dev/null || ! curl -sSf -o /dev/null "http://127.0.0.1:$beside_port/api/config"; then
  cat "$tmp/beside.log"
  echo "FAIL: the host beside the quick start no longer serves"
  exit 1
fi
tree_after=$(tree_state)
if [[ $tree_after != "$tree_before" ]]; then
  echo "FAIL: the quick start changed the project's tree:"
  diff <(echo "$tree_before") <(echo "$tree_after") || true
  exit 1
fi
echo "PASS"
