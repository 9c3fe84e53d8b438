# With no serve hosting it, remove one estate's files by storage id (here the quick start's
# Inbox, whose id names its queue file). Never db.key: every estate needs it.
id=$(basename "$queue" .queue.sqlite)
rm -f -- "$estates/$id".* "$estates/.$id".* "$estates/import-shard-$id.sqlite-"*
