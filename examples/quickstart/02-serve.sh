# A control token of at least 16 characters, in control.token beside the stats store
# (or in TOLV_MGR_CONTROL_TOKEN); without one, HTTP control requests are refused.
store_dir="${XDG_DATA_HOME:-$HOME/.local/share}/dev.tolvane.tolv-mgr/tolv-mgr"
mkdir -p "$store_dir"
[ -s "$store_dir/control.token" ] || (umask 077 && openssl rand -hex 32 > "$store_dir/control.token")
token=$(cat "$store_dir/control.token")

tolv-mgr serve 2> serve.log &
serve_pid=$!
until grep -q '^tolv-mgr: resident host serving' serve.log || ! kill -0 "$serve_pid"; do sleep 0.2; done
cat serve.log
port=$(cat "${XDG_DATA_HOME:-$HOME/.local/share}/Tolvane/mgr.port")
echo "dashboard: http://127.0.0.1:$port/"
