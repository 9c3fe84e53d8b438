#!/usr/bin/env bash
# Load test, not run by CI: wrk against GET /api/config of `tolv-mgr serve` and against nginx
# serving a static file of the same size, at 16 and 64 connections, each run DURATION long
# (default 30s), every request with "Connection: close". Run from the repository after a build:
#   bash scripts/load/http_config_load.sh            (TOLV_MGR_BIN or build/ names the program)
# The host's connection limit (TOLV_MGR_HTTP_MAX_CONNECTIONS, default 16) is left as configured,
# so at 64 connections the surplus is shed with 503 and shows as non-2xx responses.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/load/common.sh
need_tools wrk nginx curl python3

DURATION=${DURATION:-30s}
THREADS=${THREADS:-4}
work=$(mktemp -d /tmp/tolv-load-XXXXXX)
NGINX_PID=""
cleanup() {
  [[ -n "${HOST_PID:-}" ]] && kill "$HOST_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_host "$work"
body=$(curl -sf "http://127.0.0.1:$HOST_PORT/api/config")
size=${#body}
mkdir -p "$work/www"
printf '%s' "$body" >"$work/www/config.json"
# nginx's workers run as an unprivileged user: let them read the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/config.json"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/config { try_files /config.json =404; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
NGINX_PID=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nginx_port/api/config" >/dev/null && break; sleep 0.05; done

echo "machine: $(nproc) cores, $(uname -srm); body $size bytes; $DURATION per run"
for c in 16 64; do
  for target in "tolv-mgr:$HOST_PORT" "nginx:$nginx_port"; do
    name=${target%%:*}
    port=${target##*:}
    echo "== $name, $c connections"
    wrk -t"$THREADS" -c"$c" -d"$DURATION" --latency -H 'Connection: close' "http://127.0.0.1:$port/api/config" |
      grep -E 'Requests/sec|Latency  |50%|99%|Non-2xx|Socket errors|requests in'
  done
done
