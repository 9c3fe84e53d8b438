#pragma once
// The manager's graph cache. Its entry holds the community projection of a snapshot, keyed by
// the snapshot's whole text and the estate filter. Beside the entry it remembers the records of
// the last snapshot text it read: reading a large snapshot costs more than everything else a
// request does, and the same text always reads to the same records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/sync.hpp>

#include "graph/records.hpp"

namespace tolv_mgr {

// A snapshot as the builder adopted it: the stored records and its converted communities and
// folds.
struct AdoptedSnapshot {
  StoredGraphPayload stored;
  std::optional<std::vector<GraphCommunityPayload>> communities;  // none: keep placeholders
  std::vector<GraphFoldPayload> folds;
};

struct GraphCacheEntry {
  std::shared_ptr<const std::string> snapshot_text;
  std::optional<std::string> estate_filter;
  std::shared_ptr<const CommunityProjection> projection;
};

struct ReadSnapshot {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const AdoptedSnapshot> snapshot;
  std::optional<std::string> key;  // the source's identity of the row, when it gave one
};

class GraphCache {
 public:
  // A new reference to the cached projection when the entry was made from exactly `text` under
  // the same filter (both absent, or both present and equal). A poisoned lock counts as a miss.
  std::shared_ptr<const CommunityProjection> lookup(const std::optional<std::string>& estate_filter,
                                                    std::string_view text);

  // Replaces the entry; a poisoned lock leaves it as it is. Requests that still hold the old
  // projection keep it alive through their own reference.
  void replace(GraphCacheEntry entry);

  // The records last read from exactly `text`, if any.
  std::optional<ReadSnapshot> read_before(std::string_view text);
  // The source's key of the last read, if it gave one.
  std::optional<std::string> last_read_key();
  // The last read when its key is `key`.
  std::optional<ReadSnapshot> read_with_key(const std::string& key);
  void remember_read(ReadSnapshot read);

  // Whether an entry is held; for tests and diagnostics.
  bool has_entry();

 private:
  struct Slots {
    std::optional<GraphCacheEntry> entry;
    std::optional<ReadSnapshot> last_read;
  };
  platform::PoisonableMutex<Slots> slots_;
};

}  // namespace tolv_mgr
