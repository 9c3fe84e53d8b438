// The control router's replies for every verb and malformed body.
#include <gtest/gtest.h>

#include <platform/files.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include <CanonJson/json.hpp>
#include "host/control_router.hpp"
#include "host/estate_registry.hpp"
#include "host_fixture.hpp"

namespace {
using namespace tolv_mgr;
using host_test::SharedState;

// One request to the router and the answer expected for it.
struct Case {
  const char* name;
  const char* path;
  std::string body;
  bool ok;
  // The exact body. The estate refusals leave it empty where only the start of the answer is
  // compared.
  std::string reply;
};

// The value has to be written as a plain integer from 1 up to the largest signed 64-bit number.
// 60.0 and 1e3 are refused although they are whole numbers, and every refusal has the same body.
TEST(ControlRouter, RetentionBodies) {
  SharedState s;
  const std::string invalid = R"({"detail":"invalid retention seconds","ok":false})";
  const Case cases[] = {
      {"whole seconds", "/api/control/retention", R"({"seconds":3600})", true,
       R"({"detail":"retention: 3600s","ok":true})"},
      {"largest", "/api/control/retention", R"({"seconds":9223372036854775807})", true,
       R"({"detail":"retention: 9223372036854775807s","ok":true})"},
      {"one more than largest", "/api/control/retention", R"({"seconds":9223372036854775808})", false, invalid},
      {"one", "/api/control/retention", R"( {"seconds":1} )", true, R"({"detail":"retention: 1s","ok":true})"},
      {"other keys ignored", "/api/control/retention", R"({"x":[1,{}],"seconds":5})", true,
       R"({"detail":"retention: 5s","ok":true})"},
      {"zero", "/api/control/retention", R"({"seconds":0})", false, invalid},
      {"negative", "/api/control/retention", R"({"seconds":-5})", false, invalid},
      {"fraction zero", "/api/control/retention", R"({"seconds":60.0})", false, invalid},
      {"exponent", "/api/control/retention", R"({"seconds":1e3})", false, invalid},
      {"text", "/api/control/retention", R"({"seconds":"60"})", false, invalid},
      {"array", "/api/control/retention", "[60]", false, invalid},
      {"empty", "/api/control/retention", "", false, invalid},
      {"invalid json", "/api/control/retention", "{seconds:60}", false, invalid},
      {"trailing value", "/api/control/retention", R"({"seconds":60} 1)", false, invalid},
      {"no seconds", "/api/control/retention", "{}", false, invalid},
      {"null seconds", "/api/control/retention", R"({"seconds":null})", false, invalid},
  };
  // The cases share one state and run in order, which the checks after the loop depend on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply r = route_control(s.manager, s.registry, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.reply);
  }
  // The last accepted request set 5 seconds. The refused ones after it must have changed neither
  // the file nor the window in force, so a new accepted case placed further down changes the value
  // expected here.
  auto prefs = platform::read_file(s.prefs());
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, R"({"retentionWindow":5})");
  EXPECT_EQ(s.manager->lock()->effective_retention_window(), 5);
}

// The override is in force though its file could not be written: the reply says so, and the
// failure is a warning carrying the error of the write itself.
TEST(ControlRouter, RetentionThatCannotBeWritten) {
  SharedState s;
  // Opening a directory for writing fails whatever rights the user has, which taking away write
  // permission would not ensure.
  std::filesystem::create_directories(s.prefs());  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  const ControlReply r = route_control(s.manager, s.registry, "/api/control/retention", R"({"seconds":60})");
  // The capture ends before the first check, so that failure messages are not swallowed by it.
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"detail":"retention: 60s","ok":true})");
  EXPECT_EQ(s.manager->lock()->effective_retention_window(), 60);
  // Only the start is compared, which allows the system's error text to be followed by more.
  EXPECT_TRUE(warning.starts_with("tolv-mgr: warning: failed to persist retention override to " +
                                  s.prefs().string() + ": Is a directory"))
      << warning;
}

// The path alone carries the request here: a body that is not JSON, or an empty one, is accepted.
TEST(ControlRouter, Monitoring) {
  SharedState s;
  const Case cases[] = {
      {"off, body ignored", "/api/control/monitoring/off", "not json", true,
       R"({"detail":"monitoring: OFF","ok":true})"},
      {"on", "/api/control/monitoring/on", "", true, R"({"detail":"monitoring: ON","ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply r = route_control(s.manager, s.registry, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.reply);
  }
  // The table ends with monitoring on, so it is switched off once more to have a state to look for
  // in the store.
  route_control(s.manager, s.registry, "/api/control/monitoring/off", "");
  auto store = s.manager->lock()->store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->monitoring_enabled(), false);
  // A failed read turns into an unset value, which then differs from "user" and fails the check.
  EXPECT_EQ(store->control_value("monitoring_source").value_or(std::nullopt), "user");
}

// With no store open the reply is a bare "error" that names no cause.
TEST(ControlRouter, MonitoringWithoutStore) {
  SharedState s(/*open=*/false);
  const ControlReply r = route_control(s.manager, s.registry, "/api/control/monitoring/on", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, R"({"detail":"error","ok":false})");
}

// The defaults are valid, so a case can spoil one field at a time. Values are inserted without
// escaping and must not contain quotes or backslashes. Doubled braces in the format stand for
// single ones in the JSON.
std::string provision_body(std::string_view name, std::string_view kind, std::string_view backend,
                           std::string_view sync = "None", std::string_view owner = "o", int lo = 0, int hi = 1) {
  return fmt::format(R"({{"estateName":"{}","kind":"{}","backend":"{}","zoomWindowLow":{},"zoomWindowHigh":{},)"
                     R"("frameworkProfile":"p","syncMode":"{}","owner":"{}"}})",
                     name, kind, backend, lo, hi, sync, owner);
}

// The estate id is null in a refusal even when the request named one; it then appears only in the
// detail text.
std::string refused(std::string_view detail) {
  return fmt::format(R"({{"detail":"{}","estateUUID":null,"mountState":null,"ok":false}})", detail);
}

// Only the first fault is reported: a request with an empty name and a bad kind hears about the
// name, and destroying an unknown estate with a wrong confirmation hears about the estate. Kinds,
// backends and sync modes are matched with their case, so "glk" and "none" are unknown. The
// quiesce case sends ["u"], the positional form of the same request. Column 2 in the missing-field
// messages is the closing brace of "{}".
TEST(ControlRouter, EstateRequestsRefusedAtTheirFirstFault) {
  SharedState s;
  const Case cases[] = {
      {"drain without estate", "/api/control/estate/drain", "{}", false,
       refused("malformed admin request body: missing field `estateUUID` at line 1 column 2")},
      {"provision of empty object", "/api/control/estate/provision", "{}", false,
       refused("malformed admin request body: missing field `estateName` at line 1 column 2")},
      {"destroy of a string", "/api/control/estate/destroy", R"("x")", false, ""},
      {"quiesce of empty body", "/api/control/estate/quiesce", "", false, ""},
      {"empty name and bad kind", "/api/control/estate/provision", provision_body("", "glk", "InMemory"), false,
       refused("invalid request: estateName must not be empty")},
      {"empty owner", "/api/control/estate/provision", provision_body("A", "GLK", "InMemory", "None", ""), false,
       refused("invalid request: owner must not be empty")},
      {"lower-case kind", "/api/control/estate/provision", provision_body("A", "glk", "InMemory"), false,
       refused("invalid request: unknown kind 'glk'")},
      {"backend", "/api/control/estate/provision", provision_body("A", "GLK", "sqlite"), false,
       refused("invalid request: unknown backend 'sqlite'")},
      {"sync mode", "/api/control/estate/provision", provision_body("A", "GLK", "InMemory", "none"), false,
       refused("invalid request: unknown syncMode 'none'")},
      {"zoom window", "/api/control/estate/provision", provision_body("A", "GLK", "InMemory", "None", "o", 5, 1), false,
       refused("invalid request: zoomWindowLow (5) must be <= zoomWindowHigh (1)")},
      {"drain of an unknown estate", "/api/control/estate/drain", R"({"estateUUID":"u"})", false,
       refused("unknown estate 'u'")},
      {"quiesce of an unknown estate", "/api/control/estate/quiesce", R"(["u"])", false,
       refused("unknown estate 'u'")},
      {"destroy of an unknown estate", "/api/control/estate/destroy", R"({"estateUUID":"u","confirmName":"wrong"})",
       false, refused("unknown estate 'u'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply r = route_control(s.manager, s.registry, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok);
    // Without an exact reply, only the common beginning of the parse errors is compared and the
    // rest of the message is left open.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"detail":"malformed admin request body: )")) << r.body;
    }
  }
  // No refused request may leave an estate behind, the provisioning ones above all.
  EXPECT_TRUE(s.registry->lock()->admin_entries().empty());
}

// An in-memory estate through the router: provision, drain, quiesce, the listing, destroy.
TEST(ControlRouter, InMemoryEstateLifecycle) {
  // All three kinds use the same registry, so each round has to destroy its estate: the next one
  // expects exactly one entry.
  SharedState s;
  for (const char* kind : {"GLK", "CorpusOnly", "LocusOnly"}) {
    SCOPED_TRACE(kind);
    const ControlReply p =
        route_control(s.manager, s.registry, "/api/control/estate/provision", provision_body("Alpha", kind, "InMemory"));
    // Ends the test here on failure, because the remaining steps need the id from this reply.
    ASSERT_TRUE(p.ok) << p.body;
    auto doc = canon_json::read_as<canon_json::Value>(p.body);
    ASSERT_TRUE(doc);
    // The id is assigned during provisioning, so it is read from the reply and then used to build
    // the exact texts expected below.
    const std::string uuid = doc->find("estateUUID")->as_string();
    EXPECT_EQ(p.body, fmt::format(R"({{"detail":"provisioned {} estate 'Alpha'","estateUUID":"{}","mountState":"mounted","ok":true}})",
                                  kind, uuid));
    auto entries = s.registry->lock()->admin_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (EstateAdminEntry{uuid, "Alpha", kind, "InMemory", "mounted"}));
    // Drain and quiesce take the same body. Both end in "quiesced", and quiescing an estate that
    // is already drained succeeds.
    const std::string lifecycle = fmt::format(R"({{"estateUUID":"{}"}})", uuid);
    EXPECT_EQ(route_control(s.manager, s.registry, "/api/control/estate/drain", lifecycle).body,
              fmt::format(R"({{"detail":"drained","estateUUID":"{}","mountState":"quiesced","ok":true}})", uuid));
    EXPECT_EQ(route_control(s.manager, s.registry, "/api/control/estate/quiesce", lifecycle).body,
              fmt::format(R"({{"detail":"quiesced","estateUUID":"{}","mountState":"quiesced","ok":true}})", uuid));
    // Ids are compared as exact text: the upper-case spelling is not found, and the refusal
    // repeats it as it was sent.
    std::string upper = uuid;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(route_control(s.manager, s.registry, "/api/control/estate/drain",
                            fmt::format(R"({{"estateUUID":"{}"}})", upper))
                  .body,
              refused(fmt::format("unknown estate '{}'", upper)));
    // The confirmation is missing, differs in case, or has a space at the end. It must equal the
    // estate name exactly, with no trimming.
    for (const char* confirm : {"", R"(,"confirmName":"alpha")", R"(,"confirmName":"Alpha ")"}) {
      const ControlReply d = route_control(s.manager, s.registry, "/api/control/estate/destroy",
                                           fmt::format(R"({{"estateUUID":"{}"{}}})", uuid, confirm));
      EXPECT_EQ(d.body, refused("destroy refused: confirm name does not match the estate name")) << confirm;
    }
    // This succeeds only if the refused attempts above left the estate in place.
    const std::string destroy = fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha"}})", uuid);
    EXPECT_EQ(route_control(s.manager, s.registry, "/api/control/estate/destroy", destroy).body,
              fmt::format(R"({{"detail":"destroyed 'Alpha'","estateUUID":"{}","mountState":null,"ok":true}})", uuid));
    // Destroying is not repeatable: the second request finds no such estate.
    EXPECT_EQ(route_control(s.manager, s.registry, "/api/control/estate/destroy", destroy).body,
              refused(fmt::format("unknown estate '{}'", uuid)));
    EXPECT_TRUE(s.registry->lock()->admin_entries().empty());
  }
}

// The words that switch the cache off are matched without regard to case but not trimmed, so "
// off" leaves it on, as does "none". A negative budget becomes 0, while a lone "+" or an empty
// text gives the default of 67108864, which is 64 * 1024 * 1024.
TEST(EstateCacheConfig, ReadsTheEnvironment) {
  struct Case {
    const char* cache;
    const char* bytes;
    bool enabled;
    std::int64_t budget;
  } cases[] = {
      {"OFF", "+1048576", false, 1048576}, {"Disabled", "-5", false, 0}, {"no", "0", false, 0},
      {" off", "64MiB", true, 67108864},   {"none", "+", true, 67108864}, {nullptr, "", true, 67108864},
  };
  for (const auto& c : cases) {
    // A null entry stands for a variable that is not set at all, which leaves the cache enabled.
    if (c.cache) {
      ::setenv("TOLVANE_ESTATE_CACHE", c.cache, 1);
    } else {
      ::unsetenv("TOLVANE_ESTATE_CACHE");
    }
    ::setenv("TOLVANE_ESTATE_CACHE_BYTES", c.bytes, 1);
    // Called again for each row, since the test relies on the variables being read afresh every
    // time.
    const auto cfg = estate_cache_config();
    EXPECT_EQ(cfg.enabled, c.enabled) << (c.cache ? c.cache : "(unset)");
    EXPECT_EQ(cfg.byte_budget, c.budget) << c.bytes;
    EXPECT_EQ(cfg.level, 2);
  }
  ::unsetenv("TOLVANE_ESTATE_CACHE");
  ::unsetenv("TOLVANE_ESTATE_CACHE_BYTES");
}

// Paths must match in full: a capital letter, a slash at the end, a missing on or off, or a
// missing prefix each make the verb unknown.
TEST(ControlRouter, UnknownVerbs) {
  SharedState s;
  for (const char* path : {"/api/control/Retention", "/api/control/retention/", "/api/control/estate/unmount",
                           "/api/control/", "/api/control/monitoring", "retention"}) {
    SCOPED_TRACE(path);
    const ControlReply r = route_control(s.manager, s.registry, path, "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, R"({"detail":"unknown control verb","ok":false})");
  }
}

// The router puts these texts into the detail field of its refusals, so a changed wording here
// also changes the replies expected above.
TEST(EstateAdminError, DisplayTexts) {
  EXPECT_EQ(EstateAdminError(EstateAdminError::InvalidRequest{"bad kind"}).display(), "invalid request: bad kind");
  EXPECT_EQ(EstateAdminError(EstateAdminError::UnknownEstate{"u-1"}).display(), "unknown estate 'u-1'");
  EXPECT_EQ(EstateAdminError(EstateAdminError::ConfirmNameMismatch{}).display(),
            "destroy refused: confirm name does not match the estate name");
  EXPECT_EQ(EstateAdminError(EstateAdminError::OperationFailed{"x"}).display(), "estate operation failed: x");
}

}  // namespace
