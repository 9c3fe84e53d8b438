#!/usr/bin/env bash
# Stamps each line of a command's output with the seconds since the start as it arrives, and
# says which silences between lines were longest: the measure of "no silence longer than about
# 30 s" for `bash scripts/run.sh` on a fresh machine.
#
#   bash ../shared/tools/fresh-machine.sh 'bash scripts/run.sh' 2>&1 |
#     bash tools/longest-silence.sh --until 'resident host serving' | tee run.log
#
# --until REGEX: print the summary when a line matches (serve then runs on; stop it with
# Ctrl-C). The summary also comes at the end of the input and on Ctrl-C. Lines are read one at a
# time as they come, so the stamps are the times the lines were written.
set -uo pipefail
until_re=
if [[ ${1:-} == --until ]]; then
  until_re=${2:?--until needs a pattern}
fi
export LC_ALL=C

# Microseconds as seconds with one decimal.
secs() { printf '%d.%d' $(($1 / 1000000)) $(($1 % 1000000 / 100000)); }
start=${EPOCHREALTIME//[!0-9]/}
last=$start
count=0
gaps=()  # "<gap in microseconds> <line number> <line>"
summarised=0

summary() {
  ((summarised)) && return
  summarised=1
  local now=${EPOCHREALTIME//[!0-9]/}
  printf '\n== %d lines in %s s; the longest silences (seconds, before line N):\n' "$count" "$(secs $((now - start)))"
  ((count)) || return
  printf '%s\n' "${gaps[@]}" | sort -rn | head -n 5 | while read -r gap n text; do
    printf '== %8s  before line %d: %s\n' "$(secs "$gap")" "$n" "$text"
  done
}
trap 'summary; exit 130' INT TERM

while IFS= read -r line; do
  now=${EPOCHREALTIME//[!0-9]/}
  count=$((count + 1))
  gaps+=("$((now - last)) $count ${line:0:100}")
  last=$now
  printf '[%7s] %s\n' "$(secs $((now - start)))" "$line"
  if [[ -n $until_re && $line =~ $until_re ]]; then summary; fi
done
summary
