# Sourced by run.sh and setup.sh: shows another program's output as it comes.
#
# relay_lines QUIET_TEXT HANDLER [SECONDS]
# Reads standard input one line at a time and calls HANDLER with each line as soon as it is
# complete (a carriage return at its end dropped: apt runs dpkg on a terminal of its own), so
# nothing is held back the way awk (mawk) holds a pipe's lines until its buffer fills. HANDLER
# prints what it shows of a line and returns non-zero for a line it hides. When nothing has been
# shown for SECONDS (20 by default), and again every SECONDS after, it prints "QUIET_TEXT:
# nothing new for N s", N counted from the last line shown, so a long step (a large package, a
# slow compile, npm fetching) never looks like a hang. Hidden lines do not count: apt writes many
# a user never sees, and a silence measured from them would look shorter than the one seen.
relay_lines() {
  local quiet_text=$1 handler=$2 quiet=${3:-20}
  # Times in microseconds (the locale may write EPOCHREALTIME's decimal point as a comma).
  local line='' part status now wait_us
  local shown=${EPOCHREALTIME//[!0-9]/}
  local due=$((shown + quiet * 1000000))
  while :; do
    now=${EPOCHREALTIME//[!0-9]/}
    # Waits only until the next word is due; a read of -t 0 would read nothing.
    wait_us=$((due - now))
    ((wait_us >= 1000)) || wait_us=1000
    status=0
    IFS= read -r -t "$((wait_us / 1000000)).$(printf '%06d' $((wait_us % 1000000)))" part || status=$?
    # A timed-out read keeps what it had of an unfinished line; the rest follows.
    line+=$part
    if ((status == 0)); then
      if "$handler" "${line%$'\r'}"; then
        shown=${EPOCHREALTIME//[!0-9]/}
        due=$((shown + quiet * 1000000))
      fi
      line=''
    elif ((status > 128)); then
      now=${EPOCHREALTIME//[!0-9]/}
      if ((now >= due)); then
        printf '%s: nothing new for %d s\n' "$quiet_text" $(((now - shown + 500000) / 1000000))
        due=$((now + quiet * 1000000))
      fi
    else
      if [[ -n $line ]]; then "$handler" "${line%$'\r'}" || true; fi
      return 0
    fi
  done
}
