// The control router's replies for every verb and malformed body.
#include <gtest/gtest.h>

#include <platform/files.hpp>

#include "host/control_router.hpp"
#include "host_fixture.hpp"

namespace {
using namespace tolv_mgr;
using host_test::SharedState;

struct Case {
  const char* name;
  const char* path;
  std::string body;
  bool ok;
  std::string reply;
};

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply r = route_control(s.manager, s.registry, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.reply);
  }
  auto prefs = platform::read_file(s.prefs());
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, R"({"retentionWindow":5})");
  EXPECT_EQ(s.manager->lock()->effective_retention_window(), 5);
}

// The override is in force though its file could not be written: the reply says so, and the
// failure is a warning carrying the error of the write itself.
TEST(ControlRouter, RetentionThatCannotBeWritten) {
  SharedState s;
  std::filesystem::create_directories(s.prefs());  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  const ControlReply r = route_control(s.manager, s.registry, "/api/control/retention", R"({"seconds":60})");
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"detail":"retention: 60s","ok":true})");
  EXPECT_EQ(s.manager->lock()->effective_retention_window(), 60);
  EXPECT_TRUE(warning.starts_with("tolv-mgr: warning: failed to persist retention override to " +
                                  s.prefs().string() + ": Is a directory"))
      << warning;
}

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
  route_control(s.manager, s.registry, "/api/control/monitoring/off", "");
  auto store = s.manager->lock()->store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->monitoring_enabled(), false);
  EXPECT_EQ(store->control_value("monitoring_source").value_or(std::nullopt), "user");
}

TEST(ControlRouter, MonitoringWithoutStore) {
  SharedState s(/*open=*/false);
  const ControlReply r = route_control(s.manager, s.registry, "/api/control/monitoring/on", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, R"({"detail":"error","ok":false})");
}

TEST(ControlRouter, EstateVerbs) {
  SharedState s;
  const std::string failed =
      R"({"detail":"estate operation failed: estates are not available yet","estateUUID":null,"mountState":null,"ok":false})";
  const std::string provision =
      R"({"estateName":"e","kind":"GLK","backend":"InMemory","zoomWindowLow":0,"zoomWindowHigh":1,)"
      R"("frameworkProfile":"p","syncMode":"s","owner":"o"})";
  const Case cases[] = {
      {"drain without estate", "/api/control/estate/drain", "{}", false,
       R"({"detail":"malformed admin request body: missing field `estateUUID` at line 1 column 2","estateUUID":null,"mountState":null,"ok":false})"},
      {"provision of empty object", "/api/control/estate/provision", "{}", false,
       R"({"detail":"malformed admin request body: missing field `estateName` at line 1 column 2","estateUUID":null,"mountState":null,"ok":false})"},
      {"destroy of a string", "/api/control/estate/destroy", R"("x")", false, ""},
      {"quiesce of empty body", "/api/control/estate/quiesce", "", false, ""},
      {"provision", "/api/control/estate/provision", provision, false, failed},
      {"drain", "/api/control/estate/drain", R"({"estateUUID":"u"})", false, failed},
      {"quiesce", "/api/control/estate/quiesce", R"(["u"])", false, failed},
      {"destroy", "/api/control/estate/destroy", R"({"estateUUID":"u","confirmName":"wrong"})", false, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlReply r = route_control(s.manager, s.registry, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"detail":"malformed admin request body: )")) << r.body;
    }
  }
}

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

TEST(EstateAdminError, DisplayTexts) {
  EXPECT_EQ(EstateAdminError(EstateAdminError::InvalidRequest{"bad kind"}).display(), "invalid request: bad kind");
  EXPECT_EQ(EstateAdminError(EstateAdminError::UnknownEstate{"u-1"}).display(), "unknown estate 'u-1'");
  EXPECT_EQ(EstateAdminError(EstateAdminError::ConfirmNameMismatch{}).display(),
            "destroy refused: confirm name does not match the estate name");
  EXPECT_EQ(EstateAdminError(EstateAdminError::OperationFailed{"x"}).display(), "estate operation failed: x");
}

}  // namespace
