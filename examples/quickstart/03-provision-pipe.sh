# Over the control pipe (your own user only, no token): one line "<path> TAB <JSON body>",
# one JSON line back. The newest tolvane-mgr-*.sock is the host just started (a killed host
# may have left an older one).
pipe=$(ls -t "${XDG_RUNTIME_DIR:-/tmp/tolvane-mgr-$(id -u)}"/tolvane-mgr-*.sock | head -n 1)
notes=$(printf '/api/control/estate/provision\t%s\n' \
  '{"estateName":"Notes","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}' \
  | nc -U "$pipe")
echo "$notes"
