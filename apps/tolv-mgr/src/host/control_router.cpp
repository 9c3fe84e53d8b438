#include "host/control_router.hpp"

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include <CanonJson/json.hpp>
#include <fmt/format.h>
#include <platform/clock.hpp>
#include <platform/files.hpp>

namespace tolv_mgr {
namespace {

ControlReply control_reply(bool ok, std::string_view detail) {
  return ControlReply{ControlResult::make(ok, detail).to_json(), ok};
}

ControlReply estate_reply(const EstateAdminResult& result) { return ControlReply{result.to_json(), result.ok}; }

ControlReply estate_failure(std::string detail) {
  return estate_reply(EstateAdminResult{false, std::move(detail), std::nullopt, std::nullopt});
}

ControlReply route_retention(const SharedManager& manager, std::string_view body) {
  const auto seconds = retention_seconds_from_body(body);
  if (!seconds) return control_reply(false, "invalid retention seconds");
  if (auto set = holding(*manager, [&](Manager& m) { return m.set_retention_override(*seconds); }); !set) {
    if (set.error().is<ResidentError::InvalidRetention>()) return control_reply(false, "invalid retention seconds");
    return control_reply(false, set.error().reason());
  }
  // A prefs file that could not be written is the manager's warning on standard error; the
  // new window is in force all the same, and the reply says what happened.
  return control_reply(true, fmt::format("retention: {}s", *seconds));
}

ControlReply route_monitoring(const SharedManager& manager, bool on) {
  // The store's error text stays in the process: control clients learn only that it failed.
  const bool set = holding(*manager, [&](Manager& m) {
    auto store = m.store();
    return store && static_cast<bool>(store->set_monitoring(on));
  });
  if (!set) return control_reply(false, "error");
  return control_reply(true, on ? "monitoring: ON" : "monitoring: OFF");
}

enum class EstateVerb { Provision, Drain, Quiesce, Destroy };

ControlReply outcome_reply(const EstateAdminOutcome<EstateAdminResult>& outcome) {
  if (!outcome) return estate_failure(outcome.error().display());
  return estate_reply(*outcome);
}

// The registry lock is held only while the registry's records change; the work on one
// estate's threads, locks and files (building it, flushing its sidecar, wiping it) runs
// without it, so the other estates and the listing are served meanwhile.
ControlReply route_provision(const SharedRegistry& registry, const EstateAdminRequest& request) {
  std::filesystem::path dir;
  EstateCacheConfig cache;
  holding(*registry, [&](EstateRegistry& reg) {
    dir = reg.estates_dir();
    cache = reg.cache();
  });
  auto built = EstateRegistry::build(dir, cache, request);
  if (!built) return estate_failure(built.error().display());
  EstateAdminOutcome<EstateAdminResult> adopted = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
  adopted = holding(*registry, [&](EstateRegistry& reg) { return reg.adopt(*built); });
  // A refused estate's drain threads are joined without the lock.
  if (!adopted) EstateRegistry::discard(*built);
  return outcome_reply(adopted);
}

ControlReply route_lifecycle(const SharedRegistry& registry, EstateVerb verb, const EstateLifecycleRequest& request) {
  std::shared_ptr<std::mutex> verbs;
  verbs = holding(*registry, [&](EstateRegistry& reg) { return reg.verb_lock(request.estate_uuid); });
  if (!verbs) {
    return estate_failure(EstateAdminError(EstateAdminError::UnknownEstate{request.estate_uuid}).display());
  }
  // The verbs of one estate run one at a time: a second one waits here for the first, and
  // finds the estate gone when the first destroyed it.
  std::lock_guard one_at_a_time(*verbs);
  switch (verb) {
    case EstateVerb::Quiesce: {
      std::shared_ptr<corpus_kit::Corpus> corpus;
      EstateAdminOutcome<EstateAdminResult> quiesced = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
      holding(*registry, [&](EstateRegistry& reg) {
        quiesced = reg.quiesce(request);
        if (auto key = reg.resolve(request.estate_uuid); quiesced && key && !reg.coordinator().half_wiped(*key)) {
          corpus = reg.coordinator().corpus(*key);
        }
      });
      // Counts and logs are settled on the estate's own files, without the registry lock.
      if (corpus) (void)corpus->settle_ingest();
      return outcome_reply(quiesced);
    }
    case EstateVerb::Drain: {
      EstateAdminOutcome<PendingDrain> pending = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
      pending = holding(*registry, [&](EstateRegistry& reg) { return reg.drain_begin(request); });
      if (!pending) return estate_failure(pending.error().display());
      zadero_dorod_uza::Coordinator::drain_flush(pending->key, pending->vectors, pending->corpus);
      return outcome_reply(holding(*registry, [&](EstateRegistry& reg) { return reg.drain_finish(*pending); }));
    }
    default: break;
  }
  EstateAdminOutcome<PendingDestroy> pending = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
  pending = holding(*registry, [&](EstateRegistry& reg) { return reg.destroy_begin(request); });
  if (!pending) return estate_failure(pending.error().display());
  // Joining the drain threads and wiping run without the lock. A failed wipe (any step, an
  // exception included) keeps the estate indexed, and a later destroy may try again.
  const auto wiped = EstateRegistry::destroy_wipe(*pending);
  return outcome_reply(holding(*registry, [&](EstateRegistry& reg) { return reg.destroy_finish(*pending, wiped); }));
}

ControlReply route_estate(const SharedRegistry& registry, EstateVerb verb, std::string_view body) {
  if (verb == EstateVerb::Provision) {
    auto request = EstateAdminRequest::from_json(body);
    if (!request) return estate_failure(fmt::format("malformed admin request body: {}", request.error().text()));
    return route_provision(registry, *request);
  }
  auto request = EstateLifecycleRequest::from_json(body);
  if (!request) return estate_failure(fmt::format("malformed admin request body: {}", request.error().text()));
  return route_lifecycle(registry, verb, *request);
}

}  // namespace

std::optional<std::int64_t> retention_seconds_from_body(std::string_view body) {
  auto doc = canon_json::read_as<canon_json::Value>(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const canon_json::Value* seconds = doc->find("seconds");
  // The reader gives positive integers as unsigned, negatives as signed and anything with a
  // fraction or exponent (60.0 included) as a float: only the first kind can be valid.
  if (!seconds || !seconds->is_uint()) return std::nullopt;
  const std::uint64_t v = seconds->as_uint();
  if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

ControlReply route_control(const SharedManager& manager, const SharedRegistry& registry, std::string_view path,
                           std::string_view body) {
  if (path == "/api/control/retention") return route_retention(manager, body);
  if (path == "/api/control/monitoring/on") return route_monitoring(manager, true);
  if (path == "/api/control/monitoring/off") return route_monitoring(manager, false);
  if (path == "/api/control/estate/provision") return route_estate(registry, EstateVerb::Provision, body);
  if (path == "/api/control/estate/drain") return route_estate(registry, EstateVerb::Drain, body);
  if (path == "/api/control/estate/quiesce") return route_estate(registry, EstateVerb::Quiesce, body);
  if (path == "/api/control/estate/destroy") return route_estate(registry, EstateVerb::Destroy, body);
  return control_reply(false, "unknown control verb");
}

}  // namespace tolv_mgr
