/*
 * Pins down how settings are derived from a snapshot of environment variables and how a manager
 * error is rendered as text. The settings tests hand the variables to StatsConfig::from_env
 * themselves, so the real environment of the process plays no part. The number rule is checked on
 * parse_env_u64 alone and then again through the two retention fields. The error tests compare the
 * rendered text character by character, including one error quoted inside another. Tables of named
 * rows drive the checks, and a failing row prints its name.
 */
#include <gtest/gtest.h>

#include <DovizidirizOdi/error.hpp>

#include "manager/settings.hpp"

namespace tolv_mgr {
namespace {

using namespace std::string_literals;

// A null text stands for an unset variable, which is a different input from an empty one; both end
// at the fallback.
struct NumberCase {
  const char* name;
  std::optional<std::string_view> text;
  std::int64_t expected;
};

TEST(ParseEnvU64, FollowsTheNumberRule) {
  // The loop passes 77 as the fallback, so a row expecting 77 means the text was refused. Accepted
  // text is an optional plus sign and ASCII digits with a value from 1 to INT64_MAX: "0003600"
  // gives 3600, while "0" and "9223372036854775808" fall back. Refusal covers the whole text, so
  // "3600s" does not yield a leading 3600.
  const NumberCase cases[] = {
      {"absent", std::nullopt, 77},
      {"empty", "", 77},
      {"plain", "3600", 3600},
      {"plus_sign", "+3600", 3600},
      {"leading_zeros", "0003600", 3600},
      {"one", "1", 1},
      {"zero", "0", 77},
      {"minus_zero", "-0", 77},
      {"negative", "-5", 77},
      {"leading_blank", " 3600", 77},
      {"trailing_unit", "3600s", 77},
      {"exponent", "1e3", 77},
      {"sign_alone", "+", 77},
      {"two_signs", "++5", 77},
      {"separator", "3_600", 77},
      {"max", "9223372036854775807", INT64_MAX},
      {"beyond_max", "9223372036854775808", 77},
      {"far_beyond", "99999999999999999999999", 77},
      {"below_min", "-9223372036854775809", 77},
      {"non_ascii_digit", "\xd9\xa3", 77},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_u64(c.text, 77), c.expected) << c.name;
  }
}

TEST(StatsConfig, StorePathFromTheEnvironment) {
  struct Case {
    const char* name;
    platform::EnvSnapshot env;
    std::string expected;
  };
  // A non-empty TOLV_MGR_STORE is used as it is, blanks included. Otherwise the path is built on
  // LOCALAPPDATA, then on USERPROFILE, then on the current directory, and an empty value counts as
  // unset. HOME is ignored in user_profile.
  const Case cases[] = {
      {"explicit_verbatim", {{"TOLV_MGR_STORE", " /x/ y.db "}}, " /x/ y.db "},
      {"empty_falls_back", {{"TOLV_MGR_STORE", ""}, {"LOCALAPPDATA", "/la"}},
       "/la/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"local_app_data", {{"LOCALAPPDATA", "/la"}, {"USERPROFILE", "/up"}},
       "/la/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"user_profile", {{"USERPROFILE", "/up"}, {"HOME", "/home/u"}},
       "/up/AppData/Local/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"empty_local_app_data", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/up"}},
       "/up/AppData/Local/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"nothing_set", {}, "./dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
      {"name_case_matters", {{"tolv_mgr_store", "/lower"}, {"LOCALAPPDATA", "/la"}},
       "/la/dev.tolvane.tolv-mgr/tolv-mgr/stats.sqlite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatsConfig::from_env(c.env).store_path, c.expected) << c.name;
  }
}

TEST(StatsConfig, RetentionSettings) {
  struct Case {
    const char* name;
    platform::EnvSnapshot env;
    std::int64_t window;
    std::int64_t cadence;
  };
  // The defaults are seven days and one hour. The two settings fall back separately: cadence_one
  // leaves the window at 604800.
  const Case cases[] = {
      {"defaults", {}, 604800, 3600},
      {"zero_window", {{"TOLV_MGR_RETENTION_SECONDS", "0"}}, 604800, 3600},
      {"negative_window", {{"TOLV_MGR_RETENTION_SECONDS", "-1"}}, 604800, 3600},
      {"word_window", {{"TOLV_MGR_RETENTION_SECONDS", "week"}}, 604800, 3600},
      {"plus_window", {{"TOLV_MGR_RETENTION_SECONDS", "+60"}}, 60, 3600},
      {"cadence_one", {{"TOLV_MGR_RETENTION_CADENCE_SECONDS", "1"}}, 604800, 1},
      {"cadence_zero", {{"TOLV_MGR_RETENTION_CADENCE_SECONDS", "0"}}, 604800, 3600},
  };
  for (const auto& c : cases) {
    StatsConfig s = StatsConfig::from_env(c.env);
    EXPECT_EQ(s.retention_window_secs, c.window) << c.name;
    EXPECT_EQ(s.retention_cadence_secs, c.cadence) << c.name;
  }
}

TEST(ResidentError, StructuralForms) {
  struct Case {
    const char* name;
    ResidentError error;
    std::string expected;
  };
  // The s suffix in the escapes row is needed because its text holds a NUL, where a plain C string
  // would end.
  const Case cases[] = {
      {"not_started", ResidentError::not_started(), "NotStarted"},
      {"invalid_retention", ResidentError::invalid_retention(), "InvalidRetention"},
      {"plain_reason", ResidentError::storage("disk full"), R"(Storage { reason: "disk full" })"},
      {"escapes", ResidentError::storage("a\"b\\c\nd\te\r\0f"s), R"(Storage { reason: "a\"b\\c\nd\te\r\0f" })"},
      {"control_char", ResidentError::storage("x\x07y"), R"(Storage { reason: "x\u{7}y" })"},
      {"unicode_kept", ResidentError::storage("caf\xc3\xa9"), "Storage { reason: \"caf\xc3\xa9\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.structural(), c.expected) << c.name;
  }
}

TEST(ResidentError, StorageFailureCarriesTheStructuralFormOfTheStorageError) {
  dovizidiriz_odi::StorageError inner = dovizidiriz_odi::StorageError::backend("disk I/O error");
  ResidentError e = ResidentError::from_storage(inner);
  // The reason is already quoted once; structural() quotes it again, which is why the inner
  // quotation marks gain backslashes.
  EXPECT_EQ(e.reason(), R"(BackendError { underlying: "disk I/O error" })");
  EXPECT_EQ(e.structural(), R"(Storage { reason: "BackendError { underlying: \"disk I/O error\" }" })");
}

}  // namespace
}  // namespace tolv_mgr
