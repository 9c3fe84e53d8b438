# Queue a text on the "encode" stream (payload bound as a BLOB) and wait for its signal.
job=$(printf '%s' '{"sourceID":"doc-1","text":"Alpha beta gamma. Delta epsilon!","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}' \
  | tolv-queue "$queue" encode)
tolv-queue --wait "$queue" "$job"
