#pragma once
// The one control router behind both control channels (HTTP POST /api/control/... and the
// control pipe): retention and monitoring go to the manager, estate verbs to the registry.
#include <string>
#include <string_view>

#include "host/shared_state.hpp"

namespace tolv_mgr {

struct ControlReply {
  std::string body;  // a ControlResult or EstateAdminResult document
  bool ok = false;
};

// Never fails: every problem is a reply with ok false. Holds the manager's or the registry's
// mutex (never both) for the whole verb; a poisoned mutex throws and so fails the caller's thread.
ControlReply route_control(const SharedManager& manager, const SharedRegistry& registry, std::string_view path,
                           std::string_view body);

// The "seconds" of a retention body: an integer from 1 to 2^63-1 in a JSON object; none for
// anything else.
std::optional<std::int64_t> retention_seconds_from_body(std::string_view body);

}  // namespace tolv_mgr
