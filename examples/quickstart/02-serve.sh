# Its own store, data, pipe and port (0: any free one) in a temporary directory. The control
# token (16 characters or more) is control.token beside the store, or TOLV_MGR_CONTROL_TOKEN.
qs=$(mktemp -d)
store_dir="$qs/store"
mkdir -p "$store_dir" && mkdir -m 700 "$qs/run"
(umask 077 && openssl rand -hex 32 > "$store_dir/control.token")
token=$(cat "$store_dir/control.token")

TOLV_MGR_STORE="$store_dir/stats.sqlite" TOLVANE_DATA_DIR="$qs/data" XDG_RUNTIME_DIR="$qs/run" \
  TOLV_MGR_HTTP_PORT=0 tolv-mgr serve 2> "$qs/serve.log" &
serve_pid=$!
until grep -q '^tolv-mgr: resident host serving' "$qs/serve.log" || ! kill -0 "$serve_pid" 2>/dev/null; do sleep 0.2; done
cat "$qs/serve.log"
port=$(sed -n 's/^tolv-mgr: resident host serving (HTTP :\([0-9]*\))$/\1/p' "$qs/serve.log")
echo "dashboard: http://127.0.0.1:${port:?serve did not start (its message is above)}/"
