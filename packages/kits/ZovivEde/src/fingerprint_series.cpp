// Fingerprints of the drawers in a time window, and one fingerprint bit as a series of
// buckets ending at a given time. A drawer is placed by its event time, else its filing time.
#include <fmt/format.h>

#include <limits>

#include "locus_store.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::QueryOptions;

constexpr const char* kDrawers = "drawers";
// A series longer than this is no chart anyone draws; refusing it keeps a caller's count
// from sizing the result.
constexpr std::uint64_t kMaxBuckets = 1'048'576;

Predicate window_filter(std::int64_t start, std::int64_t end) {
  const ColumnRef event(kDrawers, "eventTime");
  const ColumnRef filed(kDrawers, "filedAt");
  Predicate by_event = Predicate::and_({Predicate::is_not_null(event), Predicate::ge(event, Value::Timestamp(start)),
                                        Predicate::le(event, Value::Timestamp(end))});
  Predicate by_filing = Predicate::and_({Predicate::is_null(event), Predicate::ge(filed, Value::Timestamp(start)),
                                         Predicate::le(filed, Value::Timestamp(end))});
  return Predicate::all({Predicate::any({std::move(by_event), std::move(by_filing)}), is_null(kDrawers, "tombstonedAt")});
}

bool bit_set(const Fingerprint256& fp, std::uint64_t bit) {
  const std::uint64_t blocks[4] = {fp.block0, fp.block1, fp.block2, fp.block3};
  return ((blocks[bit / 64] >> (bit % 64)) & 1u) != 0;
}

// The drawer's time: a stored event time of a time-like kind, else the filing time.
std::int64_t drawer_time(const Row& row, const Drawer& d) {
  const Value* v = column(row, "eventTime");
  if (v && (v->as_timestamp() || v->as_int() || v->as_bitmap())) return d.eventTime;
  return d.filedAt;
}

}  // namespace

Result<std::vector<Fingerprint256>> LocusStore::drawers_in_event_window(std::int64_t start, std::int64_t end) {
  QueryOptions o = QueryOptions::where(window_filter(start, end));
  o.order = {OrderTerm::asc(ColumnRef(kDrawers, "id"))};
  auto rows = lift(storage_->row_store()->query_projected(kDrawers, {"id", "content_fingerprint"}, o));
  if (!rows) return std::unexpected(rows.error());
  std::vector<Fingerprint256> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto fp = content_fingerprint_from_row(r, read_text(r, "id"));
    if (!fp) return std::unexpected(fp.error());
    out.push_back(*fp);
  }
  return out;
}

Result<std::vector<bool>> LocusStore::fingerprint_bit_series(std::uint64_t bit, std::int64_t bucket_seconds,
                                                             std::uint64_t bucket_count, std::int64_t end) {
  if (bit > 255) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format("fingerprint_bit_series: bit {} out of range [0, 255]", bit)));
  }
  if (bucket_seconds < 1) {
    return std::unexpected(DrawerStoreError::invalid(
        fmt::format("fingerprint_bit_series: bucket_seconds {} must be \u2265 1", bucket_seconds)));
  }
  if (bucket_count == 0) return std::vector<bool>();
  // The window's start computed wide: a count or width that reaches before the earliest
  // representable time is refused rather than wrapped.
  const __int128 width = static_cast<__int128>(bucket_seconds) * 1000;
  const __int128 start_wide = static_cast<__int128>(end) - static_cast<__int128>(bucket_count) * width;
  if (bucket_count > kMaxBuckets || width > std::numeric_limits<std::int64_t>::max() ||
      start_wide < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(
        DrawerStoreError::invalid(fmt::format("fingerprint_bit_series: bucket_count {} too large", bucket_count)));
  }
  const auto start = static_cast<std::int64_t>(start_wide);
  // Only what places a drawer and what can make it undecodable: its times, its lineage (a
  // stored lineage that is no UUID fails the series) and its fingerprint. Reading the whole
  // record, content included, made the series over a large estate several times slower than
  // the scan it needs.
  static const std::vector<std::string> columns = {"id", "filedAt", "eventTime", "lineageID", "content_fingerprint"};
  auto rows = lift(storage_->row_store()->query_projected(kDrawers, columns, QueryOptions::where(window_filter(start, end))));
  if (!rows) return std::unexpected(rows.error());
  std::vector<bool> buckets(bucket_count, false);
  // One pass: each drawer goes straight to its bucket; the last bucket also holds `end`.
  for (Row& r : *rows) {
    auto d = drawer_from_row(r);
    if (!d) return std::unexpected(d.error());
    auto fp = content_fingerprint_from_row(r, d->id);
    if (!fp) return std::unexpected(fp.error());
    const std::int64_t t = drawer_time(r, *d);
    r.clear();  // freed while hot, so the next rows reuse the memory
    if (t < start || t > end || !bit_set(*fp, bit)) continue;
    auto index = static_cast<std::uint64_t>((static_cast<__int128>(t) - start) / width);
    if (index >= bucket_count) index = bucket_count - 1;
    buckets[index] = true;
  }
  return buckets;
}

}  // namespace zoviv_ede
