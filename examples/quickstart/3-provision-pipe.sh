# Over the control pipe (your own user only, no token): one line "<path> TAB <JSON body>",
# one JSON line back. With one host running, its socket is the one tolvane-mgr-*.sock there.
pipe=$(ls "${XDG_RUNTIME_DIR:-/tmp/tolvane-mgr-$(id -u)}"/tolvane-mgr-*.sock)
printf '/api/control/estate/provision\t%s\n' \
  '{"estateName":"Notes","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}' \
  | nc -U "$pipe"
