# Sourced by run.sh and setup.sh: shows another program's output as it comes.
#
# relay_lines QUIET_TEXT HANDLER [SECONDS]
# Reads standard input one line at a time and calls HANDLER with each line as soon as it is
# complete (a carriage return at its end dropped: apt runs dpkg on a terminal of its own), so
# nothing is held back the way awk (mawk) holds a pipe's lines until its buffer fills. When no
# line has come for SECONDS (20 by default), it prints "QUIET_TEXT: nothing new for N s", so a
# long step (a large package, a slow compile, npm fetching) never looks like a hang.
relay_lines() {
  local quiet_text=$1 handler=$2 quiet=${3:-20}
  # Times in microseconds (the locale may write EPOCHREALTIME's decimal point as a comma).
  local line='' part status last=${EPOCHREALTIME//[!0-9]/} now
  while :; do
    status=0
    IFS= read -r -t "$quiet" part || status=$?
    # A timed-out read keeps what it had of an unfinished line; the rest follows.
    line+=$part
    if ((status == 0)); then
      "$handler" "${line%$'\r'}"
      line=''
      last=${EPOCHREALTIME//[!0-9]/}
    elif ((status > 128)); then
      now=${EPOCHREALTIME//[!0-9]/}
      printf '%s: nothing new for %d s\n' "$quiet_text" $(((now - last + 500000) / 1000000))
    else
      if [[ -n $line ]]; then "$handler" "${line%$'\r'}"; fi
      return 0
    fi
  done
}
