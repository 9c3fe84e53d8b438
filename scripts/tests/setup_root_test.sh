#!/usr/bin/env bash
# setup.sh as a user who is not root, on a machine without sudo: with packages missing it says
# that installing them needs root, gives the apt-get line to run as root and stops before
# running anything (exit 1); with everything installed it passes. It runs in a copy of the
# project's script tree, with a PATH that holds the commands it uses, a stand-in dpkg-query
# and apt-get, and no sudo. Run as root (as CI is), the test drops to an unprivileged user id
# with setpriv or runuser; it is skipped (exit 77) only when neither can.
# Usage: setup_root_test.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run_as_user=()
if (($(id -u) == 0)); then
  if command -v setpriv >/dev/null 2>&1; then
    run_as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  elif command -v runuser >/dev/null 2>&1 && getent passwd nobody >/dev/null; then
    run_as_user=(runuser -u nobody --)
  else
    echo "SKIP: running as root with neither setpriv nor runuser to drop to an unprivileged user"
    exit 77
  fi
fi

proj=$tmp/proj
mkdir -p "$proj/scripts" "$proj/node_modules" "$tmp/bin"
cp "$src"/scripts/{setup,progress}.sh "$proj/scripts/"
echo '{}' > "$proj/package-lock.json"
sha256sum "$proj/package-lock.json" | cut -d' ' -f1 > "$proj/node_modules/.tolv-lock-sha256"
# The commands setup.sh may use, without sudo: no directory of the system's PATH is on it.
for c in dirname grep id cat sha256sum cut env; do ln -s "$(command -v "$c")" "$tmp/bin/$c"; done
cat > "$tmp/bin/dpkg-query" <<'EOF'
#!/bin/bash
[[ " ${STUB_MISSING:-} " == *" ${!#} "* ]] && exit 1
echo 'install ok installed'
EOF
printf '#!/bin/bash\necho "apt-get $*" >> "%s/apt-get.called"\n' "$tmp" > "$tmp/bin/apt-get"
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"
chmod -R a+rX "$tmp"
chmod a+w "$tmp"
bash=$(command -v bash)

setup_as_user() {
  local out status=0
  out=$("${run_as_user[@]}" env -i PATH="$tmp/bin" HOME="$tmp" STUB_MISSING="$1" "$bash" "$proj/scripts/setup.sh" 2>&1) || status=$?
  printf '%s\n' "$out"
  return $status
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Packages missing: refused before anything is run.
status=0
out=$(setup_as_user 'cmake ninja-build') || status=$?
echo "$out"
((status == 1)) || fail "missing packages without root or sudo: exit $status, not 1"
grep -qF 'setup: installing the 2 missing Debian packages needs root, and there is no sudo here; as root, run:' <<<"$out" ||
  fail "the refusal does not say that installing needs root"
grep -qxF '  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build' <<<"$out" ||
  fail "the refusal does not give the apt-get line to run as root"
[[ ! -e $tmp/apt-get.called ]] || fail "apt-get ran: $(cat "$tmp/apt-get.called")"
! grep -q 'command not found' <<<"$out" || fail "a command was not found"
[[ $(head -n 1 <<<"$out") == 'setup: installing the 2 missing'* ]] || fail "the refusal is not the first thing said"

# Everything installed: nothing needs root, and a user passes.
status=0
out=$(setup_as_user '') || status=$?
echo "$out"
((status == 0)) || fail "everything installed, as a user: exit $status, not 0"
grep -q 'Debian packages it needs are installed' <<<"$out" || fail "everything installed: not said"

if ((failures)); then exit 1; fi
echo "PASS (as uid $("${run_as_user[@]}" id -u))"
