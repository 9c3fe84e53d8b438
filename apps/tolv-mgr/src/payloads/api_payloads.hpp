#pragma once
// The JSON records of the read API, the control replies and the Ovra daemon's answers.
//
// Every writer goes through the canonical writer (compact, keys in byte order at every level,
// non-finite floats as null); every reader goes through the strict record reader, which accepts
// the object form and the array form (fields in the declared order below) and reports refusals
// as "<message> at line L column C". Field declaration order below is the order of the array
// form; it does not affect written bytes.

#include <CanonJson/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv_mgr {

using canon_json::Error;  // reader error; text() gives the full message with its place

// ---- read-API documents -------------------------------------------------------------------------

// GET /api/config
struct ConfigPayload {
  bool monitoring_enabled = false;   // monitoringEnabled
  std::int64_t retention_seconds = 0;  // retentionSeconds
  std::string retention_cutoff;      // retentionCutoff (UTC timestamp text)

  std::string to_json() const;
};

struct EventPayload {
  std::string ts;                        // ts
  std::string kind;                      // kind
  std::int64_t noun_type = 0;            // nounType
  std::string estate;                    // estate
  std::string dropbox;                   // dropbox
  std::optional<std::string> drawer_id;  // drawerId

  bool operator==(const EventPayload&) const = default;
};

// GET /api/events
struct EventsPayload {
  std::vector<EventPayload> events;

  std::string to_json() const;
};

struct DropboxSummaryPayload {
  std::string name;                          // name
  std::int64_t metric_count = 0;             // metricCount
  std::int64_t event_count = 0;              // eventCount
  std::optional<std::string> last_seen_iso;  // lastSeenISO

  bool operator==(const DropboxSummaryPayload&) const = default;
};

// GET /api/server
struct ServerPayload {
  bool monitoring_enabled = false;                              // monitoringEnabled
  std::int64_t uptime_seconds = 0;                              // uptimeSeconds
  std::int64_t estate_count = 0;                                // estateCount
  std::int64_t total_metrics = 0;                               // totalMetrics
  std::int64_t total_events = 0;                                // totalEvents
  std::int64_t store_size_bytes = 0;                            // storeSizeBytes
  std::optional<std::int32_t> store_page_count;                 // storePageCount
  std::optional<std::int32_t> store_freelist_page_count;        // storeFreelistPageCount
  std::optional<std::int32_t> store_wal_frame_count;            // storeWalFrameCount
  std::optional<double> store_cache_hit_ratio;                  // storeCacheHitRatio
  std::optional<std::int64_t> store_transaction_commit_count;  // storeTransactionCommitCount
  std::optional<std::int64_t> store_row_count;                  // storeRowCount
  std::optional<double> rss_mb;                                 // rssMb
  std::optional<double> cpu_user_ms;                            // cpuUserMs
  std::optional<std::int64_t> rpc_count;                        // rpcCount
  std::optional<std::int64_t> connections;                      // connections
  std::optional<std::string> proto_version;                     // protoVersion
  std::optional<std::string> kernel_backend;                    // kernelBackend
  std::optional<double> rpc_rate;                               // rpcRate
  std::optional<double> cpu_pct;                                // cpuPct
  std::vector<DropboxSummaryPayload> by_dropbox;                // byDropbox
  std::vector<std::string> capabilities;                        // capabilities

  std::string to_json() const;
};

// Queue figures of one estate; every key is always written, null when absent.
struct QueueStats {
  std::optional<double> depth;               // depth
  std::optional<double> drain_count;         // drainCount
  std::optional<bool> idle_nonempty;         // idleNonempty
  std::optional<double> latency_p50_ms;      // latencyP50Ms
  std::optional<double> latency_p95_ms;      // latencyP95Ms
  std::optional<double> head_of_line_age_s;  // headOfLineAgeS
  std::optional<double> gate_admit_count;    // gateAdmitCount
  std::optional<double> gate_reject_count;   // gateRejectCount

  bool operator==(const QueueStats&) const = default;
};

struct EstatePayload {
  std::string id;                            // id
  std::int64_t event_count = 0;              // eventCount
  std::optional<std::string> last_event_ts;  // lastEventTs
  std::optional<QueueStats> queue;           // queue: the key is left out when absent

  bool operator==(const EstatePayload&) const = default;
};

// One hosted estate, as the host lists it and as the Ovra daemon answers it.
struct EstateAdminEntry {
  std::string estate_uuid;  // estateUUID
  std::string estate_name;  // estateName
  std::string kind;         // kind
  std::string backend;      // backend
  std::string mount_state;  // mountState

  bool operator==(const EstateAdminEntry&) const = default;
};

// The estate admin listing (the Ovra daemon's answer to /api/admin/estates, and the `admin`
// member of the estates document).
struct EstateAdminPayload {
  std::vector<EstateAdminEntry> hosted;  // hosted (required when read)

  static std::expected<EstateAdminPayload, Error> from_json(std::string_view body);
  bool operator==(const EstateAdminPayload&) const = default;
};

// GET /api/estates
struct EstatesPayload {
  std::vector<EstatePayload> estates;       // estates
  std::optional<EstateAdminPayload> admin;  // admin (null when there is none)

  std::string to_json() const;
};

// GET /api/lexicon
struct LexiconPayload {
  std::vector<std::string> nouns;                                // nouns
  std::vector<std::string> verbs;                                // verbs
  std::vector<std::string> adjectives;                           // adjectives
  std::map<std::string, std::vector<std::string>> acceptance;    // acceptance: noun kind -> verbs
  bool fdc_available = false;                                    // fdcAvailable
  std::string fdc_data_version;                                  // fdcDataVersion
  std::string lattice_version;                                   // latticeVersion

  std::string to_json() const;
};

struct LatticeAddressPayload {
  std::string code;                  // code (an FDC code)
  std::optional<std::string> label;  // label
  std::int64_t count = 0;            // count

  bool operator==(const LatticeAddressPayload&) const = default;
};

// GET /api/lattice
struct LatticeSnapshotPayload {
  std::vector<LatticeAddressPayload> addresses;  // addresses, in the daemon's order
  bool pending = false;                          // pending: the daemon gave no usable answer

  std::string to_json() const;
};

// ---- control replies ----------------------------------------------------------------------------

// Reply of the retention and monitoring commands.
struct ControlResult {
  bool ok = false;     // ok
  std::string detail;  // detail

  static ControlResult make(bool ok, std::string_view detail) { return ControlResult{ok, std::string(detail)}; }
  std::string to_json() const;
};

// Reply of the estate verbs.
struct EstateAdminResult {
  bool ok = false;                         // ok
  std::string detail;                      // detail
  std::optional<std::string> estate_uuid;  // estateUUID
  std::optional<std::string> mount_state;  // mountState

  std::string to_json() const;
};

// ---- request bodies and daemon answers (read only) ----------------------------------------------

// Body of a provisioning request; every field is required.
struct EstateAdminRequest {
  std::string estate_name;             // estateName
  std::string kind;                    // kind
  std::string backend;                 // backend
  std::int64_t zoom_window_low = 0;    // zoomWindowLow
  std::int64_t zoom_window_high = 0;   // zoomWindowHigh
  std::string framework_profile;       // frameworkProfile
  std::string sync_mode;               // syncMode
  std::string owner;                   // owner

  static std::expected<EstateAdminRequest, Error> from_json(std::string_view body);
  bool operator==(const EstateAdminRequest&) const = default;
};

// Body of a drain, quiesce or destroy request.
struct EstateLifecycleRequest {
  std::string estate_uuid;                  // estateUUID (required)
  std::optional<std::string> confirm_name;  // confirmName (absent or null: none)

  static std::expected<EstateLifecycleRequest, Error> from_json(std::string_view body);
  bool operator==(const EstateLifecycleRequest&) const = default;
};

struct DaemonLatticeAddress {
  std::string code;        // code (required)
  std::int64_t count = 0;  // count (required)

  bool operator==(const DaemonLatticeAddress&) const = default;
};

// The Ovra daemon's answer to /api/lattice.
struct DaemonLatticePayload {
  std::vector<DaemonLatticeAddress> addresses;  // addresses (required)

  static std::expected<DaemonLatticePayload, Error> from_json(std::string_view body);
  bool operator==(const DaemonLatticePayload&) const = default;
};

// ---- tree conversions and record readers (found by ADL by the JSON library) ---------------------

canon_json::Value to_json_value(const ConfigPayload& p);
canon_json::Value to_json_value(const EventPayload& p);
canon_json::Value to_json_value(const EventsPayload& p);
canon_json::Value to_json_value(const DropboxSummaryPayload& p);
canon_json::Value to_json_value(const ServerPayload& p);
canon_json::Value to_json_value(const QueueStats& p);
canon_json::Value to_json_value(const EstatePayload& p);
canon_json::Value to_json_value(const EstateAdminEntry& p);
canon_json::Value to_json_value(const EstateAdminPayload& p);
canon_json::Value to_json_value(const EstatesPayload& p);
canon_json::Value to_json_value(const LexiconPayload& p);
canon_json::Value to_json_value(const LatticeAddressPayload& p);
canon_json::Value to_json_value(const LatticeSnapshotPayload& p);
canon_json::Value to_json_value(const ControlResult& p);
canon_json::Value to_json_value(const EstateAdminResult& p);

canon_json::Status read_json(canon_json::Reader& r, EstateAdminEntry& out);
canon_json::Status read_json(canon_json::Reader& r, EstateAdminPayload& out);
canon_json::Status read_json(canon_json::Reader& r, EstateAdminRequest& out);
canon_json::Status read_json(canon_json::Reader& r, EstateLifecycleRequest& out);
canon_json::Status read_json(canon_json::Reader& r, DaemonLatticeAddress& out);
canon_json::Status read_json(canon_json::Reader& r, DaemonLatticePayload& out);

}  // namespace tolv_mgr
