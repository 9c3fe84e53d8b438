# Shared helpers of the load and fault scripts. Everything runs on 127.0.0.1 and stops by itself.

tolv_bin() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  echo "${TOLV_MGR_BIN:-$root/${TOLV_BUILD_DIR:-build}/apps/tolv-mgr/tolv-mgr}"
}

need_tools() {
  local missing=()
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
  if ((${#missing[@]})); then
    echo "installing ${missing[*]} from Debian" >&2
    apt-get update >/dev/null
    local pkgs=()
    for t in "${missing[@]}"; do
      case $t in
        nginx) pkgs+=(nginx-light) ;;
        *) pkgs+=("$t") ;;
      esac
    done
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${pkgs[@]}" >/dev/null
  fi
}

# start_host <work dir> [extra env assignments...]: starts `tolv-mgr serve` on a free port with its
# store, data directory and estates under <work dir>; sets HOST_PID and HOST_PORT.
start_host() {
  local work=$1
  shift
  mkdir -p "$work/data"
  rm -f "$work/data/mgr.port"
  env -i PATH="$PATH" HOME="$work" \
    TOLV_MGR_STORE="$work/store/stats.sqlite" TOLVANE_DATA_DIR="$work/data" \
    TOLV_MGR_HTTP_PORT=0 TOLV_MGR_CONTROL_TOKEN="${TOLV_LOAD_TOKEN:-load-test-token-0123456789}" "$@" \
    "$(tolv_bin)" serve 2>>"$work/host.err" &
  HOST_PID=$!
  for _ in $(seq 1 200); do
    [[ -s "$work/data/mgr.port" ]] && break
    kill -0 "$HOST_PID" 2>/dev/null || { echo "host exited:" >&2; cat "$work/host.err" >&2; return 1; }
    sleep 0.05
  done
  HOST_PORT=$(tr -d '\n' <"$work/data/mgr.port")
  [[ -n "$HOST_PORT" ]]
}

# The control pipe's endpoint for a control-socket path.
pipe_name() {
  python3 - "$1" <<'PY'
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print("tolvane-mgr-%016x.sock" % h)
PY
}

# pipe_send <endpoint> <line>: one request line, prints the reply line (empty on no reply).
pipe_send() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect("\0" + sys.argv[1])
    s.sendall(sys.argv[2].encode() + b"\n")
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    sys.stdout.write(out.decode(errors="replace"))
except OSError:
    pass
PY
}
