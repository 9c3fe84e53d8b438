# Over HTTP with the bearer token. The reply names the estate; its files are named after a
# fresh storage id, so the new queue file is the one that appeared in the estates directory.
estates="$store_dir/estates"
ls "$estates" > "$qs/before.txt"
reply=$(curl -sS -H "Authorization: Bearer $token" \
  -d '{"estateName":"Inbox","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}' \
  "http://127.0.0.1:$port/api/control/estate/provision")
echo "$reply"
estate=$(echo "$reply" | grep -o '"estateUUID":"[^"]*"' | cut -d'"' -f4)
queue="$estates/$(ls "$estates" | comm -13 "$qs/before.txt" - | grep '\.queue\.sqlite$')"
