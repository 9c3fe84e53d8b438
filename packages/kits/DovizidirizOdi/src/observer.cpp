/*
 * Delivers change notices over channels and keeps content hashes current on writes. Subscribing
 * stores a sender in a list behind a mutex and hands back the receiving end; publishing walks that
 * list under the same lock and compacts out senders whose receiver is gone. The write path is
 * separate: it hashes the row, inserts it, then broadcasts through its own list of content
 * subscribers.
 */
#include "observer.hpp"

namespace dovizidiriz_odi {

ChangeReceiver ObserverHub::subscribe(std::string_view table, std::set<ChangeKind> kinds) {
  auto [tx, rx] = platform::channel<ChangeEvent>();
  Subscription sub{std::move(tx), std::string(table), std::move(kinds)};
  auto g = subs_.lock();
  g.restoring_on_bad_alloc([&] { g->push_back(std::move(sub)); }, platform::left_unchanged);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

void ObserverHub::publish(const ChangeEvent& event) {
  auto g = subs_.lock();
  auto& subs = *g;
  // Both counters live outside the lambda because the recovery step reads them. With four matching
  // subscriptions and the second closed, running out of memory at i = 3 finds kept = 2; erasing
  // place 2 leaves the three live ones.
  std::size_t kept = 0;
  std::size_t i = 0;
  g.restoring_on_bad_alloc(
      [&] {
        for (; i < subs.size(); ++i) {
          auto& s = subs[i];
          bool keep = true;
          if (s.table == event.table && s.kinds.contains(event.kind)) {
            keep = s.sender.send(event);  // a copy per subscriber; fails once the receiver is gone
          }
          if (keep) {
            if (kept != i) subs[kept] = std::move(s);
            ++kept;
          }
        }
      },
      // Memory ran out for a copy: the list closes over the moved-from places, every subscriber
      // still in it, and the lock is released unpoisoned, so later notices still go out.
      [&](std::vector<Subscription>& list) noexcept {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.begin() + static_cast<std::ptrdiff_t>(i));
      });
  subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(kept), subs.end());
}

std::size_t ObserverHub::subscription_count() { return subs_.lock()->size(); }

Result<ChangeReceiver> HubObserver::subscribe(std::string_view table, std::set<ChangeKind> kinds) {
  return hub_->subscribe(table, std::move(kinds));
}

BlobChangeReceiver HubObserver::subscribe_all() {
  if (blobs_) return blobs_->register_receiver();
  return platform::closed_receiver<BlobChangeEvent>();
}

ContentChangeReceiver HubObserver::subscribe_content() { return platform::closed_receiver<ContentChangeEvent>(); }

Result<WrittenRow> write_and_notify(const ContentHashWriter& writer, std::string_view table, Row row) {
  std::optional<uuid::Uuid> id;
  std::optional<ContentHash> new_hash;
  std::optional<ContentHash> previous;
  if (writer.tracked_tables.contains(std::string(table))) {
    if (auto it = row.find("id"); it != row.end()) id = it->second.as_uuid();
    if (id) {
      // Hashed before "content_hash" is stored, so the new hash is not part of its own input.
      new_hash = writer.hasher(table, *id, row);
      row.insert_or_assign("content_hash", Value::Blob(Bytes(new_hash->begin(), new_hash->end())));
      // Looked up before the insert, which may replace the stored hash.
      previous = writer.previous_hash(table, *id);
    }
  }
  auto written = writer.inner->insert(table, std::move(row));
  if (!written) return written;
  // previous is set only where id and new_hash are, so the dereferences below have values.
  if (previous && writer.notifier) {
    writer.notifier->broadcast(ContentChangeEvent{std::string(table), *id, *previous, *new_hash});
  }
  return written;
}

}  // namespace dovizidiriz_odi
