#!/usr/bin/env bash
# run.sh and setup.sh show each line of the programs they run as it is written. The scripts run
# as they are, in a copy of the project's script tree, with slow stand-ins on PATH for the
# programs they call (apt-get and dpkg-query, cmake, and sudo when not run as root): each
# stand-in writes a line, notes when, and pauses longer than the bound before the next. Every
# line the scripts show must arrive within 1 s of being written.
# Usage: progress_test.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The project's script tree, and a package lock whose stamp says the pinned sources are there.
proj=$tmp/proj
mkdir -p "$proj/scripts" "$proj/node_modules" "$proj/b/apps/tolv-mgr"
cp "$src"/scripts/{run,setup,build,progress}.sh "$proj/scripts/"
echo '{}' > "$proj/package-lock.json"
sha256sum "$proj/package-lock.json" | cut -d' ' -f1 > "$proj/node_modules/.tolv-lock-sha256"
: > "$proj/b/build.ninja"
printf '#!/bin/sh\necho "tolv-mgr: $*"\n' > "$proj/b/apps/tolv-mgr/tolv-mgr"
chmod +x "$proj/b/apps/tolv-mgr/tolv-mgr"

stubs=$tmp/stubs
mkdir "$stubs"
written=$tmp/written
# Each stand-in writes with `put SHOWN LINE`: LINE goes out, and "<time> SHOWN" to the log,
# SHOWN being what the script must show for it.
cat > "$stubs/put.sh" <<'EOF'
pause=${STUB_PAUSE:-1.3}
put() {
  printf '%s\n' "$2"
  printf '%s %s\n' "$EPOCHREALTIME" "$1" >> "$STUB_WRITTEN"
  sleep "$pause"
}
EOF
cat > "$stubs/cmake" <<'EOF'
#!/usr/bin/env bash
source "$(dirname "$0")/put.sh"
put '-' '[0/4] Re-checking globbed directories...'
for i in 1 2 3 4; do put "[$i/4] Building CXX object unit$i.o" "[$i/4] Building CXX object unit$i.o"; done
EOF
cat > "$stubs/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# The packages named in STUB_MISSING are missing, every other one installed.
[[ " ${STUB_MISSING:-} " == *" ${!#} "* ]] && exit 1
echo 'install ok installed'
EOF
# dpkg's lines end in CR LF: apt runs it on a terminal.
cat > "$stubs/apt-get" <<'EOF'
#!/usr/bin/env bash
source "$(dirname "$0")/put.sh"
if [[ " $* " == *' update '* ]]; then
  put 'setup:   Hit:1 http://deb.debian.org/debian bookworm InRelease' 'Hit:1 http://deb.debian.org/debian bookworm InRelease'
  put 'setup:   Get:2 http://deb.debian.org/debian-security bookworm-security InRelease [48.0 kB]' 'Get:2 http://deb.debian.org/debian-security bookworm-security InRelease [48.0 kB]'
  exit 0
fi
[[ $LC_ALL == C ]] || { echo "apt-get: LC_ALL is not C" >&2; exit 100; }
pkgs=(cmake curl libcurl4)
echo 'Reading package lists...'
# A reinstalled package counts too.
put 'setup:   0 upgraded, 2 newly installed, 1 reinstalled, 0 to remove and 0 not upgraded.' '0 upgraded, 2 newly installed, 1 reinstalled, 0 to remove and 0 not upgraded.'
i=0
for p in "${pkgs[@]}"; do
  i=$((i + 1))
  put "setup:   downloading $i/3: $p 1.$i-1 (1,2$i kB)" "Get:$i http://deb.debian.org/debian bookworm/main amd64 $p amd64 1.$i-1 [1,2$i kB]"
done
put 'setup:   Fetched 3,663 kB in 4s (915 kB/s)' 'Fetched 3,663 kB in 4s (915 kB/s)'
i=0
for p in "${pkgs[@]}"; do
  i=$((i + 1))
  printf 'Selecting previously unselected package %s.\r\n' "$p"
  put "setup:   unpacking $i/3: $p:amd64" "Unpacking $p:amd64 (1.$i-1) ..."$'\r'
done
i=0
for p in "${pkgs[@]}"; do
  i=$((i + 1))
  put "setup:   setting up $i/3: $p:amd64" "Setting up $p:amd64 (1.$i-1) ..."$'\r'
done
put 'setup:   Processing triggers for man-db (2.11.2-2) ...' 'Processing triggers for man-db (2.11.2-2) ...'$'\r'
EOF
printf '#!/usr/bin/env bash\n[[ $1 == -v ]] && exit 0\nexec "$@"\n' > "$stubs/sudo"
chmod +x "$stubs"/*
export STUB_WRITTEN=$written

# Runs a command with every line of its output stamped on arrival: "<time> <line>".
stamped() {
  local out=$1
  shift
  "$@" 2>&1 | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > "$out"
}

# Each written line that is to be shown was shown, within 1 s.
check_arrivals() {
  local name=$1 seen=$2 t_written shown t_seen
  while read -r t_written shown; do
    [[ $shown == - ]] && continue
    t_seen=$(grep -F -m 1 -- " $shown" "$seen" | cut -d' ' -f1 || true)
    if [[ -z $t_seen ]]; then
      fail "$name: never showed: $shown"
    elif awk -v a="$t_written" -v b="$t_seen" 'BEGIN { exit !(b - a >= 1.0) }'; then
      fail "$name: showed $(awk -v a="$t_written" -v b="$t_seen" 'BEGIN { printf "%.1f", b - a }') s after it was written: $shown"
    fi
  done < "$written"
}

# ---- run.sh: the build's lines ----------------------------------------------------------------
: > "$written"
stamped "$tmp/run.out" env PATH="$stubs:$PATH" TOLV_BUILD_DIR=b bash "$proj/scripts/run.sh" status
cat "$tmp/run.out"
check_arrivals run.sh "$tmp/run.out"
grep -q ' run: building tolv-mgr in b/' "$tmp/run.out" || fail "run.sh did not say it builds"
! grep -q 'Re-checking globbed' "$tmp/run.out" || fail "run.sh showed the glob check"
grep -q ' tolv-mgr: status$' "$tmp/run.out" || fail "run.sh did not run the command after the build"

# ---- setup.sh: the package step, through sudo when not root ----------------------------------
: > "$written"
stamped "$tmp/setup.out" env PATH="$stubs:$PATH" STUB_MISSING='cmake curl' bash "$proj/scripts/setup.sh"
cat "$tmp/setup.out"
check_arrivals setup.sh "$tmp/setup.out"
grep -q ' setup: installing 2 Debian packages .*: cmake curl$' "$tmp/setup.out" || fail "setup.sh did not name the missing packages"
! grep -q 'Selecting previously' "$tmp/setup.out" || fail "setup.sh showed apt's noise"
! grep -q $'\r' "$tmp/setup.out" || fail "setup.sh showed a carriage return"

# ---- a quiet step is not silent, and a line split by the wait stays whole --------------------
# With a word due every 2 s, each line comes 1 s away from one: a loaded machine that wakes a
# sleep late must not move it across.
quiet=$(
  source "$proj/scripts/progress.sh"
  show() { printf '<%s>\n' "$1"; }
  { printf 'first\n'; sleep 5; printf 'sec'; sleep 2; printf 'ond\n'; printf 'last'; } | relay_lines "step: still at work" show 2
)
echo "$quiet"
want=$'<first>\nstep: still at work: nothing new for 2 s\nstep: still at work: nothing new for 4 s\nstep: still at work: nothing new for 6 s\n<second>\n<last>'
[[ $quiet == "$want" ]] || fail "relay_lines with a quiet producer: expected"$'\n'"$want"

# ---- lines the handler hides do not end a silence -------------------------------------------
# Nothing is shown from "first" to "second" (6.9 s): the hidden lines between must neither delay
# the words nor make the silence they report look shorter ("2 s" twice was 5.6 s).
hidden=$(
  source "$proj/scripts/progress.sh"
  show() {
    [[ $1 == hidden* ]] && return 1
    printf '<%s>\n' "$1"
  }
  { printf 'first\n'; sleep 1; printf 'hidden 1\n'; sleep 2.6; printf 'hidden 2\n'; sleep 3.3; printf 'second\n'; } |
    relay_lines "step: still at work" show 2
)
echo "$hidden"
want=$'<first>\nstep: still at work: nothing new for 2 s\nstep: still at work: nothing new for 4 s\nstep: still at work: nothing new for 6 s\n<second>'
[[ $hidden == "$want" ]] || fail "relay_lines with hidden lines in a silence: expected"$'\n'"$want"

if ((failures)); then exit 1; fi
echo "PASS"
