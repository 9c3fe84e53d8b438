# Sourced by the example tests.
# serving_port LOG PID: waits up to 30 s for the `tolv-mgr serve` of PID, whose standard error
# goes to LOG, to say that it serves, and prints the port it names (nothing if it ended first).
serving_port() {
  local log=$1 pid=$2
  for _ in $(seq 300); do
    grep -q '^tolv-mgr: resident host serving' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sed -n 's/^tolv-mgr: resident host serving (HTTP :\([0-9]*\))$/\1/p' "$log"
}
