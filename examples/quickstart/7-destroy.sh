# Destroy the estate (the name must be confirmed), then stop the host.
curl -sS -H "Authorization: Bearer $token" \
  -d "{\"estateUUID\":\"$estate\",\"confirmName\":\"Inbox\"}" \
  "http://127.0.0.1:$port/api/control/estate/destroy"
echo
kill "$serve_pid"
