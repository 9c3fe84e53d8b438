// Serve settings from an environment snapshot, the store and data directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/resident_host.hpp"
#include "serve_harness.hpp"

namespace {
using namespace tolv_mgr;
namespace fs = std::filesystem;

// The socket and the estates directory are derived from the directory of the store path. Without a
// token variable or a token file the token is empty.
TEST(ServeSettings, Defaults) {
  host_test::TempDir dir;
  const std::string store = (dir.path() / "s" / "stats.sqlite").string();
  const ResidentHostConfig c = ResidentHostConfig::from_env({{"TOLV_MGR_STORE", store}});
  EXPECT_EQ(c.stats.store_path, store);
  EXPECT_EQ(c.http_port, 4200);
  EXPECT_FALSE(c.port_explicit);
  EXPECT_EQ(c.control_token, "");
  EXPECT_EQ(c.control_socket, (dir.path() / "s" / "control.sock").string());
  EXPECT_EQ(c.estates_dir, dir.path() / "s" / "estates");
}

// Any non-empty text marks the port as explicit, even when it cannot be used and the port falls
// back to 4200. 65536 is one above the largest port number, and a leading space is not skipped.
// Port 0 is accepted as written.
TEST(ServeSettings, PortAndHunting) {
  struct Case {
    const char* text;
    std::uint16_t port;
    bool explicit_port;
  } cases[] = {
      {"+4300", 4300, true}, {"65536", 4200, true}, {"42x", 4200, true},
      {"-1", 4200, true},    {" 4300", 4200, true}, {"", 4200, false},
      {"0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ResidentHostConfig cfg =
        ResidentHostConfig::from_env({{"TOLV_MGR_STORE", "x/stats.sqlite"}, {"TOLV_MGR_HTTP_PORT", c.text}});
    EXPECT_EQ(cfg.http_port, c.port);
    EXPECT_EQ(cfg.port_explicit, c.explicit_port);
  }
}

// A token from the environment keeps its spaces, unlike one from the file. An empty socket
// variable is taken as it is and does not bring back the default path.
TEST(ServeSettings, TokenSocketAndEstatesFromEnvironment) {
  const ResidentHostConfig c = ResidentHostConfig::from_env({{"TOLV_MGR_STORE", "x/stats.sqlite"},
                                                             {"TOLV_MGR_CONTROL_TOKEN", "  spaced token  "},
                                                             {"TOLV_MGR_CONTROL_SOCKET", ""},
                                                             {"TOLV_MGR_ESTATES_DIR", "/e"}});
  EXPECT_EQ(c.control_token, "  spaced token  ");
  EXPECT_EQ(c.control_socket, "");
  EXPECT_EQ(c.estates_dir, fs::path("/e"));
}

// Trimming covers the three-byte UTF-8 space as well as the ASCII ones, and leaves the inside of
// the token alone. Content that is not valid UTF-8 gives an empty token, not its readable part.
TEST(ServeSettings, TokenFile) {
  host_test::TempDir dir;
  const std::string store = (dir.path() / "stats.sqlite").string();
  struct Case {
    const char* name;
    std::string content;
    std::string token;
  } cases[] = {
      {"trimmed", " \r\n\ttok-en \xE3\x80\x80\n", "tok-en"},
      {"blank", " \n\t ", ""},
      {"not utf-8", "tok\xFF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the settings read it.
    std::ofstream(dir.path() / "control.token", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ResidentHostConfig::from_env({{"TOLV_MGR_STORE", store}}).control_token, c.token);
    // An empty variable counts as unset.
    EXPECT_EQ(ResidentHostConfig::from_env({{"TOLV_MGR_STORE", store}, {"TOLV_MGR_CONTROL_TOKEN", ""}}).control_token,
              c.token);
  }
  fs::remove(dir.path() / "control.token");
  EXPECT_EQ(ResidentHostConfig::from_env({{"TOLV_MGR_STORE", store}}).control_token, "");
}

// A bare file name gives an empty path, whereas an empty path and the root, which have no parent,
// give ".".
TEST(ServeSettings, StoreDirectory) {
  EXPECT_EQ(store_dir("a/b/stats.sqlite"), fs::path("a/b"));
  EXPECT_EQ(store_dir("stats.sqlite"), fs::path(""));
  EXPECT_EQ(store_dir(""), fs::path("."));
  EXPECT_EQ(store_dir("/"), fs::path("."));
  EXPECT_EQ(store_dir("/stats.sqlite"), fs::path("/"));
  // A bare file name: side files resolve against the working directory.
  const ResidentHostConfig c = ResidentHostConfig::from_env({{"TOLV_MGR_STORE", "stats.sqlite"}});
  EXPECT_EQ(c.control_socket, "control.sock");
  EXPECT_EQ(c.estates_dir, fs::path("estates"));
}

TEST(ServeSettings, DataDirectory) {
  // The live environment is read on every call; restore what the test changes.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"TOLVANE_DATA_DIR", std::nullopt}, {"LOCALAPPDATA", std::nullopt}};
  // The values are copied into strings because a later setenv may invalidate the pointer from
  // getenv.
  for (auto& s : saved)
    if (const char* v = std::getenv(s.name)) s.value = v;

  ::setenv("TOLVANE_DATA_DIR", "/data/here", 1);
  // These checks do not stop the test when they fail, so the restoring loop at the end is still
  // reached. An assertion that returned early would leave the changed variables to later tests.
  EXPECT_EQ(data_dir(), fs::path("/data/here"));
  EXPECT_EQ(port_file_path(), fs::path("/data/here/mgr.port"));
  ::setenv("TOLVANE_DATA_DIR", "", 1);
  ::setenv("LOCALAPPDATA", "/local", 1);
  // An empty TOLVANE_DATA_DIR counts as unset. LOCALAPPDATA is then used with "Tolvane" appended,
  // and if that is empty too, the path is relative.
  EXPECT_EQ(data_dir(), fs::path("/local/Tolvane"));
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(data_dir(), fs::path("Tolvane"));

  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

// Creating the host only takes over the settings: the configured port is reported, there is no
// HTTP server yet, and a retention tick answers with an error.
TEST(ResidentHost, BeforeStart) {
  host_test::TempDir dir;
  ResidentHostConfig c = ResidentHostConfig::from_env(
      {{"TOLV_MGR_STORE", (dir.path() / "stats.sqlite").string()}, {"TOLV_MGR_HTTP_PORT", "4321"}});
  auto host = ResidentHost::create(c, 5.0);
  EXPECT_EQ(host->http_port(), 4321);
  EXPECT_FALSE(host->http());
  EXPECT_FALSE(fs::exists(dir.path() / "stats.sqlite"));  // nothing is opened
  auto tick = host->retention_tick(10.0);
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().structural(), "NotStarted");
}

}  // namespace
