# Inside the estate (its database is the queue's name without ".queue"): chunks per source.
tolv-queue --query "${queue%.queue.sqlite}.sqlite" \
  'SELECT source_id, count(*) FROM chunks GROUP BY source_id'
