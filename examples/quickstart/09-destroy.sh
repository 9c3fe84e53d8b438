# Destroy both estates (each name must be confirmed): Notes over the pipe, Inbox over HTTP.
# Then stop the host: a new serve would not open them again.
notes_uuid=$(echo "$notes" | grep -o '"estateUUID":"[^"]*"' | cut -d'"' -f4)
printf '/api/control/estate/destroy\t{"estateUUID":"%s","confirmName":"Notes"}\n' "$notes_uuid" \
  | nc -U "$pipe"
curl -sS -H "Authorization: Bearer $token" \
  -d "{\"estateUUID\":\"$estate\",\"confirmName\":\"Inbox\"}" \
  "http://127.0.0.1:$port/api/control/estate/destroy"
echo
kill "$serve_pid"
