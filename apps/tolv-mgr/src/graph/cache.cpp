/*
 * Holds two independent slots under one lock: the projection entry and the last snapshot read.
 * Callers receive shared references, so replacing a slot does not invalidate what a request is
 * using. A poisoned lock is treated as a miss on reading and as nothing to do on writing, which
 * costs the builder repeated work but does not fail the request.
 */
#include "graph/cache.hpp"

namespace tolv_mgr {

std::shared_ptr<const CommunityProjection> GraphCache::lookup(const std::optional<std::string>& estate_filter,
                                                              std::string_view text) {
  try {
    auto slots = slots_.lock();
    const auto& entry = slots->entry;
    if (!entry || entry->estate_filter != estate_filter) return nullptr;
    const std::string& key = *entry->snapshot_text;
    // The builder usually asks with the very text the entry shares; skip comparing it then.
    const bool same = (key.data() == text.data() && key.size() == text.size()) || key == text;
    if (!same) return nullptr;
    // Copying a shared_ptr allocates nothing, unlike the copies of a ReadSnapshot below, which
    // include its key string.
    return entry->projection;
  } catch (const platform::PoisonError&) {
    return nullptr;
  }
}

void GraphCache::replace(GraphCacheEntry entry) {
  // Declared outside the try block so that it outlives the lock.
  std::optional<GraphCacheEntry> previous;
  try {
    auto slots = slots_.lock();
    previous = std::exchange(slots->entry, std::move(entry));
  } catch (const platform::PoisonError&) {
  }
  // `previous` is released here, after the lock: freeing a large snapshot takes a while.
}

std::optional<ReadSnapshot> GraphCache::read_before(std::string_view text) {
  try {
    auto slots = slots_.lock();
    if (!slots->last_read || *slots->last_read->text != text) return std::nullopt;
    return slots.restoring_on_bad_alloc([&] { return slots->last_read; }, platform::left_unchanged);
  } catch (const platform::PoisonError&) {
    return std::nullopt;
  }
}

// An empty result can mean no read, a read without a key or a poisoned lock; the builder then asks
// the source without a known key.
std::optional<std::string> GraphCache::last_read_key() {
  try {
    auto slots = slots_.lock();
    if (!slots->last_read) return std::nullopt;
    return slots.restoring_on_bad_alloc([&] { return slots->last_read->key; }, platform::left_unchanged);
  } catch (const platform::PoisonError&) {
    return std::nullopt;
  }
}

std::optional<ReadSnapshot> GraphCache::read_with_key(const std::string& key) {
  try {
    auto slots = slots_.lock();
    // A remembered read without a key compares unequal to any string, so it cannot be found this
    // way.
    if (!slots->last_read || slots->last_read->key != key) return std::nullopt;
    return slots.restoring_on_bad_alloc([&] { return slots->last_read; }, platform::left_unchanged);
  } catch (const platform::PoisonError&) {
    return std::nullopt;
  }
}

// Leaves the projection entry alone. As in replace, the old value is released after the lock.
void GraphCache::remember_read(ReadSnapshot read) {
  std::optional<ReadSnapshot> previous;
  try {
    auto slots = slots_.lock();
    previous = std::exchange(slots->last_read, std::move(read));
  } catch (const platform::PoisonError&) {
  }
}

bool GraphCache::has_entry() {
  try {
    // The temporary lock lasts until the whole return expression has been evaluated.
    return slots_.lock()->entry.has_value();
  } catch (const platform::PoisonError&) {
    return false;
  }
}

}  // namespace tolv_mgr
