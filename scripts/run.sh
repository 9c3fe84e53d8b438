#!/usr/bin/env bash
# One command from a fresh machine to a running program: install, build, start the resident host.
# Each step says what it does, each line shown as it is written; the first build shows ninja's
# [done/total] count, a build with nothing to do says nothing. Before `serve` starts, two lines
# say where its dashboard will be and whether HTTP control requests can work, judged as serve
# judges its token.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLV_BUILD_DIR:-build}

say() { printf 'run: %s\n' "$*"; }

say "checking the Debian packages and pinned sources the build needs (scripts/setup.sh)"
bash scripts/setup.sh

# The build's own lines are its progress (ninja's [done/total] count), each shown as it comes;
# a build with nothing to do prints only its glob check and "no work to do", which say nothing
# to a user.
source scripts/progress.sh
build_line() {
  case $1 in
    '[0/'*'] Re-checking globbed directories'* | 'ninja: no work to do.') return 1 ;;
  esac
  if [[ -z ${build_shown:-} ]]; then
    say "building tolv-mgr in $build_dir/ (the first build takes several minutes)"
    build_shown=1
  fi
  printf '%s\n' "$1"
}
bash scripts/build.sh tolv-mgr | relay_lines "run:   still building" build_line

# Other commands than serve (`bash scripts/run.sh status`) need no start report.
if [[ $# -gt 0 && $1 != serve ]]; then exec "$build_dir/apps/tolv-mgr/tolv-mgr" "$@"; fi

# ---- what serve will do, from the same settings it reads ----------------------------------------
# Settings that are set but empty count as unset, as in the program.
app_data() {
  if [[ -n ${LOCALAPPDATA:-} ]]; then printf '%s' "$LOCALAPPDATA"
  elif [[ -n ${USERPROFILE:-} ]]; then printf '%s' "$USERPROFILE/AppData/Local"
  elif [[ -n ${XDG_DATA_HOME:-} ]]; then printf '%s' "$XDG_DATA_HOME"
  elif [[ -n ${HOME:-} ]]; then printf '%s' "$HOME/.local/share"
  else printf '.'
  fi
}
store=${TOLV_MGR_STORE:-$(app_data)/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite}
store_dir=$(dirname -- "$store")
if [[ -n ${TOLVANE_DATA_DIR:-} ]]; then data_dir=$TOLVANE_DATA_DIR
elif [[ -n ${LOCALAPPDATA+set} ]]; then data_dir=$LOCALAPPDATA/Tolvane
else data_dir=$(app_data)/Tolvane
fi

port_text=${TOLV_MGR_HTTP_PORT:-}
if [[ -z $port_text ]]; then
  where="http://127.0.0.1:4200/ (or the next free port up to 4300)"
else
  port=4200
  if [[ $port_text =~ ^\+?[0-9]+$ ]] && ((10#${port_text#+} <= 65535)) 2>/dev/null; then port=$((10#${port_text#+})); fi
  if ((port == 0)); then where="http://127.0.0.1:<a free port the system picks>/"; else where="http://127.0.0.1:$port/"; fi
fi
say "dashboard: $where; serve's line below names the port, $data_dir/mgr.port holds it"

# The bearer token of HTTP control requests: TOLV_MGR_CONTROL_TOKEN as it stands, else
# control.token beside the store with surrounding white space trimmed. Fewer than 16 bytes (or
# none) and serve refuses every HTTP control request with 401 {"error":"unauthorized"}.
refused="every HTTP control request will be refused (401 unauthorized) until serve restarts with a token of 16 characters or more (the control pipe needs none)"
if [[ -n ${TOLV_MGR_CONTROL_TOKEN:-} ]]; then
  length=$(LC_ALL=C; printf '%s' "${#TOLV_MGR_CONTROL_TOKEN}")
  if ((length >= 16)); then
    say "control: HTTP control requests need 'Authorization: Bearer <token>' with the token in TOLV_MGR_CONTROL_TOKEN ($length characters)"
  else
    say "control: TOLV_MGR_CONTROL_TOKEN holds $length characters: $refused"
  fi
else
  token_file=$store_dir/control.token
  token=""
  problem=""
  if [[ ! -e $token_file ]]; then
    problem="there is no $token_file"
  elif [[ ! -f $token_file || ! -r $token_file ]] || (($(stat -c %s -- "$token_file") > 65536)); then
    problem="$token_file is not a small readable file"
  elif ! iconv -f UTF-8 -t UTF-8 <"$token_file" >/dev/null 2>&1; then
    problem="$token_file is not UTF-8 text"
  else
    token=$(<"$token_file")
    token=${token#"${token%%[![:space:]]*}"}
    token=${token%"${token##*[![:space:]]}"}
    length=$(LC_ALL=C; printf '%s' "${#token}")
    if ((length < 16)); then problem="$token_file holds $length characters"; fi
  fi
  if [[ -n $problem ]]; then
    say "control: $problem: $refused; make one with (umask 077 && openssl rand -hex 32 > \"$token_file\")"
  else
    say "control: HTTP control requests need 'Authorization: Bearer <token>' with the token in $token_file ($length characters)"
    mode=$(stat -c %a -- "$token_file")
    if (((8#$mode & 8#044) != 0)); then
      say "warning: other users can read the token (mode $mode) and so drive this host: chmod 600 \"$token_file\""
    fi
  fi
  unset token
fi

exec "$build_dir/apps/tolv-mgr/tolv-mgr" serve
