#include "host/control_router.hpp"

#include <limits>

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
  auto m = manager->lock();
  if (auto set = m->set_retention_override(*seconds); !set) {
    if (set.error().is<ResidentError::InvalidRetention>()) return control_reply(false, "invalid retention seconds");
    return control_reply(false, set.error().reason());
  }
  // A prefs file that could not be written is the manager's warning on standard error; the
  // new window is in force all the same, and the reply says what happened.
  return control_reply(true, fmt::format("retention: {}s", *seconds));
}

ControlReply route_monitoring(const SharedManager& manager, bool on) {
  auto m = manager->lock();
  auto store = m->store();
  if (!store) return control_reply(false, "error");
  // The store's error text stays in the process: control clients learn only that it failed.
  if (!store->set_monitoring(on)) return control_reply(false, "error");
  return control_reply(true, on ? "monitoring: ON" : "monitoring: OFF");
}

enum class EstateVerb { Provision, Drain, Quiesce, Destroy };

std::int64_t whole_seconds_now() {
  const double now = platform::unix_now_seconds();
  if (!(now > 0)) return 0;
  if (now >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(now);
}

// Destroy holds the registry lock only to mark the estate and to remove it: joining its drain
// threads (a batch in flight may take minutes) and wiping it run without the lock, so other
// requests and /api/estates are served meanwhile.
ControlReply route_destroy(const SharedRegistry& registry, const EstateLifecycleRequest& request) {
  EstateAdminOutcome<PendingDestroy> pending = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
  {
    auto reg = registry->lock();
    pending = reg->destroy_begin(request);
  }
  if (!pending) return estate_failure(pending.error().display());
  const auto wiped = zadero_dorod_uza::Coordinator::wipe(pending->handles);
  auto reg = registry->lock();
  auto outcome = reg->destroy_finish(*pending, wiped);
  if (!outcome) return estate_failure(outcome.error().display());
  return estate_reply(*outcome);
}

ControlReply route_estate(const SharedRegistry& registry, EstateVerb verb, std::string_view body) {
  const std::int64_t now = whole_seconds_now();
  if (verb == EstateVerb::Destroy) {
    auto request = EstateLifecycleRequest::from_json(body);
    if (!request) return estate_failure(fmt::format("malformed admin request body: {}", request.error().text()));
    return route_destroy(registry, *request);
  }
  auto reg = registry->lock();
  EstateAdminOutcome<EstateAdminResult> outcome = std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{}));
  if (verb == EstateVerb::Provision) {
    auto request = EstateAdminRequest::from_json(body);
    if (!request) return estate_failure(fmt::format("malformed admin request body: {}", request.error().text()));
    outcome = reg->provision(*request, now);
  } else {
    auto request = EstateLifecycleRequest::from_json(body);
    if (!request) return estate_failure(fmt::format("malformed admin request body: {}", request.error().text()));
    switch (verb) {
      case EstateVerb::Drain: outcome = reg->drain(*request); break;
      case EstateVerb::Quiesce: outcome = reg->quiesce(*request); break;
      default: outcome = reg->destroy(*request); break;
    }
  }
  if (!outcome) return estate_failure(outcome.error().display());
  return estate_reply(*outcome);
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
