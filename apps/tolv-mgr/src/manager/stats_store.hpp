#pragma once
// The stats store: the SQLite database that this program shares with the system's other
// processes. They write metric samples, events and topology snapshots and follow the monitoring
// flag; this program reads everything, deletes old samples and writes only the `control` rows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <DovizidirizOdi/dovizidiriz_odi.hpp>
#include <DovizidirizOdi/sqlite.hpp>

namespace tolv_mgr {

namespace dov = dovizidiriz_odi;

inline constexpr std::string_view kObserverSinkKitId = "ObserverSink";
inline constexpr std::int32_t kObserverSinkVersion = 5;

// Table names; the other processes write these very names.
inline constexpr std::string_view kMetricSamples = "metric_samples";
inline constexpr std::string_view kEventSamples = "event_samples";
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kTopologySnapshots = "topology_snapshots";

// Control keys and the values the monitored processes read.
inline constexpr std::string_view kMonitoringKey = "monitoring";
inline constexpr std::string_view kMonitoringSourceKey = "monitoring_source";
inline constexpr std::string_view kRetentionCutoffKey = "retention_cutoff";
inline constexpr std::string_view kEpochText = "1970-01-01T00:00:00.000Z";

struct MetricSample {
  uuid::Uuid row_id;
  std::string name;
  double value = 0.0;
  std::map<std::string, std::string> tags;
  double ts = 0.0;  // seconds since the Unix epoch, with milliseconds
  std::string dropbox_id;
};

struct EventSample {
  uuid::Uuid row_id;
  std::string kind;
  std::int64_t noun_type = 0;
  std::string estate_row_id;
  std::string estate;
  double ts = 0.0;
  std::string dropbox_id;
};

struct DropboxSummary {
  std::string dropbox_id;
  std::int64_t metric_count = 0;
  std::optional<std::string> last_ts;
};

using StoreHealth = dov::StoreHealth;

// Rows of the first step of a stepped purge. Each deleted row rewrites a page in each index that
// is not in time order (the row id's, the dropbox's), so a step costs about the same per row
// whatever its size, and a pass in steps costs several times one delete per table; the
// manager's steps adapt their size to a time budget from here.
inline constexpr std::uint64_t kPurgeBatchRows = 2000;
// SQLite's own write-ahead log size that makes a commit copy the log back, in pages.
inline constexpr int kDefaultWalAutocheckpoint = 1000;

// What identifies a stored topology snapshot without reading its payload: its row, its time as
// stored, and the payload's length in bytes. A newer snapshot replaces a row with a new time
// (or adds one), so while the newest row's identity is unchanged its payload is unchanged too.
struct SnapshotIdentity {
  std::int64_t rowid = 0;
  dov::Value generated_at;
  std::int64_t payload_bytes = -1;  // -1: the payload is not text
  friend bool operator==(const SnapshotIdentity&, const SnapshotIdentity&) = default;
};

struct TopologySnapshot {
  SnapshotIdentity identity;
  std::optional<std::string> payload;  // none when the stored payload is not text
};

// The ObserverSink schema, version 5, with its migration chain.
dov::KitSchema observer_sink_schema();

// Row decoders: none when a column is missing or holds a value of another kind. A `tags` text
// that is not a JSON object of strings gives empty tags, and the row still decodes.
std::optional<MetricSample> decode_metric_sample(const dov::Row& row);
std::optional<EventSample> decode_event_sample(const dov::Row& row);
std::map<std::string, std::string> decode_tags(std::string_view text);

// A shared handle: copies see the same open database.
class StatsStore {
 public:
  // Opens (creating when absent) the database at `path`, keyed when a db.key lies beside it.
  static dov::Result<StatsStore> open(const std::string& path);

  // Applies the schema and seeds the control rows; a default "0" flag is switched back on.
  dov::Status migrate_and_seed();

  dov::Result<std::optional<std::string>> control_value(std::string_view key);
  dov::Status put_control(std::string_view key, std::string_view value);
  // Another writer seeding the same key at the same moment is success: the row exists.
  dov::Status put_control_if_absent(std::string_view key, std::string_view value);
  // True exactly when the `monitoring` row holds the text "1".
  dov::Result<bool> monitoring_enabled();
  // Both rows (flag and source "user") in one transaction, so readers never see one alone.
  dov::Status set_monitoring(bool on);
  dov::Status record_retention_cutoff(std::string_view cutoff_text);

  // Every decodable event, oldest first.
  dov::Result<std::vector<EventSample>> recent_events(const std::optional<std::string>& dropbox_id);
  // The same events, handed to `visit` one at a time instead of held in a list. On failure
  // (the same failures as recent_events) the events already visited are to be discarded. The
  // store's connection is held meanwhile: `visit` must not use the store.
  dov::Status each_event(const std::optional<std::string>& dropbox_id,
                         const std::function<void(EventSample&&)>& visit);
  dov::Result<std::int64_t> metric_count();
  dov::Result<StoreHealth> health(std::int64_t now_secs);
  // With a limit: the newest `limit`, newest first; without: every match, oldest first.
  dov::Result<std::vector<MetricSample>> metric_samples(const std::vector<std::string>& names,
                                                        const std::optional<std::string>& dropbox_id,
                                                        std::optional<std::uint64_t> limit);
  // The newest sample per (dropbox id, name), dropbox ids outermost, both in the order given.
  dov::Result<std::vector<MetricSample>> latest_metric_values(const std::vector<std::string>& names,
                                                              const std::vector<std::string>& dropbox_ids);
  dov::Result<std::vector<DropboxSummary>> dropbox_summaries(const std::vector<std::string>& dropbox_ids);
  dov::Result<std::optional<std::string>> latest_topology_payload(const std::optional<std::string>& estate);
  // The identity of the row latest_topology_payload would choose, without reading its payload.
  dov::Result<std::optional<SnapshotIdentity>> latest_topology_identity(const std::optional<std::string>& estate);
  // The snapshot row `rowid` with its identity read in the same statement, so the two always
  // belong together; none when the row is gone.
  dov::Result<std::optional<TopologySnapshot>> topology_snapshot_at(std::int64_t rowid);
  // Delete samples stamped before the cutoff and record the cutoff text; the deleted count.
  dov::Result<std::uint64_t> purge_metrics_before(double cutoff_secs);
  dov::Result<std::uint64_t> purge_events_before(double cutoff_secs);
  // One bounded step of a purge: deletes at most `limit` of the oldest rows of `table` (metric
  // or event samples) stamped before the cutoff text, as one statement; the deleted count.
  // Steps until one deletes fewer than `limit`, then the cutoff recorded, remove the same rows
  // as the purge above.
  dov::Result<std::uint64_t> purge_batch_before(std::string_view table, const std::string& cutoff_text,
                                                std::uint64_t limit);

  // The pages of write-ahead log after which a commit on this connection copies the log back
  // into the database (SQLite's default 1000; 0: never).
  dov::Status set_wal_autocheckpoint(int pages);
  // Copies what it can of the log back into the database without waiting for anybody.
  dov::Status checkpoint_passive();

  const std::shared_ptr<dov::SqliteStorage>& backend() const noexcept { return backend_; }

 private:
  explicit StatsStore(std::shared_ptr<dov::SqliteStorage> backend) : backend_(std::move(backend)) {}
  dov::Result<std::uint64_t> purge_before(std::string_view table, double cutoff_secs);

  std::shared_ptr<dov::SqliteStorage> backend_;
};

}  // namespace tolv_mgr
