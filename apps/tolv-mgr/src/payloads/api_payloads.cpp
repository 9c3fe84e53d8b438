/*
 * Converts the API's payload records to JSON text and parses request and daemon bodies back into
 * records. Going out, a to_json member calls the to_json_value overload for its type, which builds
 * a value that `write` turns into canonical text. Coming in, a from_json function passes the body
 * through read_body, and the read_json overload for the type names the keys and the members they
 * fill. Records held inside others have overloads of their own, so nesting needs no extra code in
 * the outer record. Nothing here keeps state between calls.
 */
#include "payloads/api_payloads.hpp"

namespace tolv_mgr {

using canon_json::defaulted;
using canon_json::ObjectBuilder;
using canon_json::Reader;
using canon_json::RecordShape;
using canon_json::required;
using canon_json::Status;
using canon_json::Value;

namespace {

// The single way from value to text for every to_json member, so all payloads share one canonical
// form.
std::string write(const Value& v) { return canon_json::to_canonical_json(v); }

// T appears only in the return type, so each caller has to name it. A body that cannot be read as
// T comes back as the Error, not as an exception from this function's own code.
template <class T>
std::expected<T, Error> read_body(std::string_view body) {
  return canon_json::read_as<T>(body);
}

}  // namespace

// ---- writers ------------------------------------------------------------------------------------

Value to_json_value(const ConfigPayload& p) {
  // The quoted keys are the wire contract, spelled apart from the member names: renaming a member
  // changes nothing for a client, while changing a string does.
  return ObjectBuilder()
      .add("monitoringEnabled", p.monitoring_enabled)
      .add("retentionSeconds", p.retention_seconds)
      .add("retentionCutoff", p.retention_cutoff)
      .build();
}

// One element of the `events` array; it has no to_json here because it is written as part of
// EventsPayload.
Value to_json_value(const EventPayload& p) {
  return ObjectBuilder()
      .add("ts", p.ts)
      .add("kind", p.kind)
      .add("nounType", p.noun_type)
      .add("estate", p.estate)
      .add("dropbox", p.dropbox)
      .add("drawerId", p.drawer_id)
      .build();
}

Value to_json_value(const EventsPayload& p) { return ObjectBuilder().add("events", p.events).build(); }

// The keys do not follow mechanically from the members: last_seen_iso is written as lastSeenISO,
// with capitals, and a client looks for exactly that.
Value to_json_value(const DropboxSummaryPayload& p) {
  return ObjectBuilder()
      .add("name", p.name)
      .add("metricCount", p.metric_count)
      .add("eventCount", p.event_count)
      .add("lastSeenISO", p.last_seen_iso)
      .build();
}

// Every key here goes through plain `add`, none through add_if_present, so no key is made
// conditional at this level. A new server figure needs its own line, since nothing is picked up
// from the struct by itself.
Value to_json_value(const ServerPayload& p) {
  return ObjectBuilder()
      .add("monitoringEnabled", p.monitoring_enabled)
      .add("uptimeSeconds", p.uptime_seconds)
      .add("estateCount", p.estate_count)
      .add("totalMetrics", p.total_metrics)
      .add("totalEvents", p.total_events)
      .add("storeSizeBytes", p.store_size_bytes)
      .add("storePageCount", p.store_page_count)
      .add("storeFreelistPageCount", p.store_freelist_page_count)
      .add("storeWalFrameCount", p.store_wal_frame_count)
      .add("storeCacheHitRatio", p.store_cache_hit_ratio)
      .add("storeTransactionCommitCount", p.store_transaction_commit_count)
      .add("storeRowCount", p.store_row_count)
      .add("rssMb", p.rss_mb)
      .add("cpuUserMs", p.cpu_user_ms)
      .add("rpcCount", p.rpc_count)
      .add("connections", p.connections)
      .add("protoVersion", p.proto_version)
      .add("kernelBackend", p.kernel_backend)
      .add("rpcRate", p.rpc_rate)
      .add("cpuPct", p.cpu_pct)
      .add("byDropbox", p.by_dropbox)
      .add("capabilities", p.capabilities)
      .build();
}

Value to_json_value(const QueueStats& p) {
  return ObjectBuilder()
      .add("depth", p.depth)
      .add("drainCount", p.drain_count)
      .add("idleNonempty", p.idle_nonempty)
      .add("latencyP50Ms", p.latency_p50_ms)
      .add("latencyP95Ms", p.latency_p95_ms)
      .add("headOfLineAgeS", p.head_of_line_age_s)
      .add("gateAdmitCount", p.gate_admit_count)
      .add("gateRejectCount", p.gate_reject_count)
      .build();
}

// The queue is the one member in these writers added with add_if_present: an estate without queue
// figures has no `queue` key, so a reader must accept both forms.
Value to_json_value(const EstatePayload& p) {
  return ObjectBuilder()
      .add("id", p.id)
      .add("eventCount", p.event_count)
      .add("lastEventTs", p.last_event_ts)
      .add_if_present("queue", p.queue)
      .build();
}

// This record is both written and read. Its five keys must stay the same as those in its read_json
// overload below, where all five are required; a key renamed on one side alone would make text
// written here unreadable there.
Value to_json_value(const EstateAdminEntry& p) {
  return ObjectBuilder()
      .add("estateUUID", p.estate_uuid)
      .add("estateName", p.estate_name)
      .add("kind", p.kind)
      .add("backend", p.backend)
      .add("mountState", p.mount_state)
      .build();
}

// Paired with the reader below in the same way, through the single key `hosted`.
Value to_json_value(const EstateAdminPayload& p) { return ObjectBuilder().add("hosted", p.hosted).build(); }

Value to_json_value(const EstatesPayload& p) {
  return ObjectBuilder().add("estates", p.estates).add("admin", p.admin).build();
}

Value to_json_value(const LexiconPayload& p) {
  return ObjectBuilder()
      .add("nouns", p.nouns)
      .add("verbs", p.verbs)
      .add("adjectives", p.adjectives)
      .add("acceptance", p.acceptance)
      .add("fdcAvailable", p.fdc_available)
      .add("fdcDataVersion", p.fdc_data_version)
      .add("latticeVersion", p.lattice_version)
      .build();
}

// Carries a label beside the code and count. DaemonLatticeAddress, read below, has only the latter
// two, so a label cannot come from the daemon's body.
Value to_json_value(const LatticeAddressPayload& p) {
  return ObjectBuilder().add("code", p.code).add("label", p.label).add("count", p.count).build();
}

Value to_json_value(const LatticeSnapshotPayload& p) {
  return ObjectBuilder().add("addresses", p.addresses).add("pending", p.pending).build();
}

Value to_json_value(const ControlResult& p) {
  return ObjectBuilder().add("ok", p.ok).add("detail", p.detail).build();
}

// Starts with the same `ok` and `detail` keys as ControlResult, so a client that looks only at
// those two can handle either answer.
Value to_json_value(const EstateAdminResult& p) {
  return ObjectBuilder()
      .add("ok", p.ok)
      .add("detail", p.detail)
      .add("estateUUID", p.estate_uuid)
      .add("mountState", p.mount_state)
      .build();
}

// Only the records with a member here become text on their own; the others are reached through the
// record that holds them.
std::string ConfigPayload::to_json() const { return write(to_json_value(*this)); }
std::string EventsPayload::to_json() const { return write(to_json_value(*this)); }
std::string ServerPayload::to_json() const { return write(to_json_value(*this)); }
std::string EstatesPayload::to_json() const { return write(to_json_value(*this)); }
std::string LexiconPayload::to_json() const { return write(to_json_value(*this)); }
std::string LatticeSnapshotPayload::to_json() const { return write(to_json_value(*this)); }
std::string ControlResult::to_json() const { return write(to_json_value(*this)); }
std::string EstateAdminResult::to_json() const { return write(to_json_value(*this)); }

// ---- readers ------------------------------------------------------------------------------------

Status read_json(Reader& r, EstateAdminEntry& out) {
  // The second text states how many fields the record has, and it is written by hand: five here,
  // matching the five entries below. Adding or removing a field means changing the list and this
  // number together. The entries refer to members of `out`, so reading fills the caller's record
  // in place.
  static constexpr RecordShape kShape{"struct EstateAdminEntry", "struct EstateAdminEntry with 5 elements"};
  return r.read_record(kShape, {required("estateUUID", out.estate_uuid), required("estateName", out.estate_name),
                                required("kind", out.kind), required("backend", out.backend),
                                required("mountState", out.mount_state)});
}

Status read_json(Reader& r, EstateAdminPayload& out) {
  static constexpr RecordShape kShape{"struct EstateAdminPayload", "struct EstateAdminPayload with 1 element"};
  return r.read_record(kShape, {required("hosted", out.hosted)});
}

// All eight fields are required, so a body that leaves one out is refused instead of creating a
// request with a gap in it.
Status read_json(Reader& r, EstateAdminRequest& out) {
  static constexpr RecordShape kShape{"struct EstateAdminRequest", "struct EstateAdminRequest with 8 elements"};
  return r.read_record(kShape, {required("estateName", out.estate_name), required("kind", out.kind),
                                required("backend", out.backend), required("zoomWindowLow", out.zoom_window_low),
                                required("zoomWindowHigh", out.zoom_window_high),
                                required("frameworkProfile", out.framework_profile),
                                required("syncMode", out.sync_mode), required("owner", out.owner)});
}

// confirmName may be left out of the body while estateUUID may not. The count of 2 in the shape
// includes the defaulted field, so it is the number of fields known, not the number a body must
// hold.
Status read_json(Reader& r, EstateLifecycleRequest& out) {
  static constexpr RecordShape kShape{"struct EstateLifecycleRequest",
                                      "struct EstateLifecycleRequest with 2 elements"};
  return r.read_record(kShape, {required("estateUUID", out.estate_uuid), defaulted("confirmName", out.confirm_name)});
}

Status read_json(Reader& r, DaemonLatticeAddress& out) {
  static constexpr RecordShape kShape{"struct DaemonLatticeAddress", "struct DaemonLatticeAddress with 2 elements"};
  return r.read_record(kShape, {required("code", out.code), required("count", out.count)});
}

// The array's elements are read by the DaemonLatticeAddress overload above, so an address without
// a code or a count fails the whole payload.
Status read_json(Reader& r, DaemonLatticePayload& out) {
  static constexpr RecordShape kShape{"struct DaemonLatticePayload", "struct DaemonLatticePayload with 1 element"};
  return r.read_record(kShape, {required("addresses", out.addresses)});
}

// These four are the entry points for whole bodies. Element records such as EstateAdminEntry have
// only a read_json overload, as they arrive inside one of these.
std::expected<EstateAdminPayload, Error> EstateAdminPayload::from_json(std::string_view body) {
  return read_body<EstateAdminPayload>(body);
}
std::expected<EstateAdminRequest, Error> EstateAdminRequest::from_json(std::string_view body) {
  return read_body<EstateAdminRequest>(body);
}
std::expected<EstateLifecycleRequest, Error> EstateLifecycleRequest::from_json(std::string_view body) {
  return read_body<EstateLifecycleRequest>(body);
}
std::expected<DaemonLatticePayload, Error> DaemonLatticePayload::from_json(std::string_view body) {
  return read_body<DaemonLatticePayload>(body);
}

}  // namespace tolv_mgr
