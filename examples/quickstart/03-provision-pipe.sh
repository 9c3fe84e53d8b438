# Over the control pipe (your own user only, no token): one line "<path> TAB <JSON body>",
# one JSON line back. The pipe is the socket file in the runtime directory serve was given.
pipe=$(ls "$qs"/run/tolvane-mgr-*.sock)
notes=$(printf '/api/control/estate/provision\t%s\n' \
  '{"estateName":"Notes","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}' \
  | nc -U "$pipe")
echo "$notes"
