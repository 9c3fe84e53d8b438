#pragma once
// Change notices: per-table subscriptions on unbounded channels, so a writer never waits
// for a reader; a subscriber whose receiver is gone is dropped at the next notice for it.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "platform/channel.hpp"
#include "platform/sync.hpp"

namespace dovizidiriz_odi {

// One per backend, shared by its row stores and observer handles.
class ObserverHub {
 public:
  // A new unbounded channel for the notices of `table` whose kind is in `kinds` (an empty
  // set receives nothing).
  ChangeReceiver subscribe(std::string_view table, std::set<ChangeKind> kinds);
  // Sends a copy to every matching subscription, in subscription order; subscriptions
  // whose receiver is gone are removed. Memory running out throws std::bad_alloc with the lock
  // usable; a lock poisoned otherwise throws platform::PoisonError.
  void publish(const ChangeEvent& event);
  // Subscriptions currently held (including ones not yet found closed).
  std::size_t subscription_count();

 private:
  struct Subscription {
    platform::Sender<ChangeEvent> sender;
    std::string table;
    std::set<ChangeKind> kinds;
  };
  platform::PoisonableMutex<std::vector<Subscription>> subs_;
};

// A plain list of subscribers that every notice of one sort reaches.
template <class T>
class NoticeList {
 public:
  platform::Receiver<T> register_receiver() {
    auto [tx, rx] = platform::channel<T>();
    auto g = senders_.lock();
    g.restoring_on_bad_alloc([&] { g->push_back(std::move(tx)); }, platform::left_unchanged);
    return std::move(rx);
  }
  // Closes the list over the subscribers whose receiver is gone, in place. Memory running out
  // for a copy closes it over the places moved from so far, every subscriber still in it, and
  // releases the lock unpoisoned, so later notices still go out.
  void broadcast(const T& notice) {
    auto g = senders_.lock();
    std::size_t kept = 0;
    std::size_t i = 0;
    g.restoring_on_bad_alloc(
        [&] {
          auto& senders = *g;
          for (; i < senders.size(); ++i) {
            if (!senders[i].send(notice)) continue;
            if (kept != i) senders[kept] = std::move(senders[i]);
            ++kept;
          }
          senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(kept), senders.end());
        },
        [&](std::vector<platform::Sender<T>>& senders) noexcept {
          senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(kept),
                        senders.begin() + static_cast<std::ptrdiff_t>(i));
        });
  }
  std::size_t size() { return senders_.lock()->size(); }

 private:
  platform::PoisonableMutex<std::vector<platform::Sender<T>>> senders_;
};

using BlobNoticeList = NoticeList<BlobChangeEvent>;
using ContentNoticeList = NoticeList<ContentChangeEvent>;

// The Observer of both backends: row notices from the hub; blob notices from the list when
// the backend has one (in memory), else a closed channel (SQLite); content notices closed.
class HubObserver final : public Observer {
 public:
  HubObserver(std::shared_ptr<ObserverHub> hub, std::shared_ptr<BlobNoticeList> blob_notices)
      : hub_(std::move(hub)), blobs_(std::move(blob_notices)) {}
  Result<ChangeReceiver> subscribe(std::string_view table, std::set<ChangeKind> kinds) override;
  BlobChangeReceiver subscribe_all() override;
  ContentChangeReceiver subscribe_content() override;

 private:
  std::shared_ptr<ObserverHub> hub_;
  std::shared_ptr<BlobNoticeList> blobs_;  // null on SQLite
};

// A row writer that keeps a content hash in each written row of its tracked tables and
// announces content changes when it has a notifier.
struct ContentHashWriter {
  std::shared_ptr<RowStore> inner;
  std::unordered_set<std::string> tracked_tables;
  std::function<ContentHash(std::string_view table, const uuid::Uuid& id, const Row& row)> hasher;
  std::function<std::optional<ContentHash>(std::string_view table, const uuid::Uuid& id)> previous_hash;
  std::shared_ptr<ContentNoticeList> notifier;
};

// Inserts through `writer.inner`. For a tracked table and a Uuid "id", first stores the
// row's hash under "content_hash" (a 32-byte Blob); after a successful insert announces the
// change when a previous hash exists and a notifier is set.
Result<WrittenRow> write_and_notify(const ContentHashWriter& writer, std::string_view table, Row row);

}  // namespace dovizidiriz_odi
