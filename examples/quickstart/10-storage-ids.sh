# Each estate database's manifest names its estate: storage id, estate uuid, name.
for db in "$estates"/*.sqlite; do
  case "$db" in *.queue.sqlite) continue ;; esac
  printf '%s\t%s\n' "$(basename "$db" .sqlite)" "$(tolv-queue --query "$db" \
    "SELECT (SELECT value FROM manifest WHERE key = 'estate_uuid'), (SELECT value FROM manifest WHERE key = 'estate_name')")"
done
