#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/channel.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path temp_dir(const char* tag) {
  fs::path d = fs::temp_directory_path() / (std::string("platform-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(AppDataDir, FollowsTheFallbackOrder) {
  struct Case {
    const char* name;
    platform::EnvSnapshot env;
    fs::path want;
  } cases[] = {
      {"localappdata wins", {{"LOCALAPPDATA", "/la"}, {"USERPROFILE", "/up"}, {"HOME", "/h"}}, "/la"},
      {"userprofile", {{"USERPROFILE", "/up"}, {"XDG_DATA_HOME", "/x"}}, "/up/AppData/Local"},
      {"empty counts as unset", {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}}, "/x"},
      {"home", {{"HOME", "/h"}}, "/h/.local/share"},
      {"nothing", {}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::local_app_data_dir(&c.env), c.want) << c.name;
}

TEST(Files, ReplaceWritesWholeFileAndLeavesNoTemporaries) {
  auto d = temp_dir("replace");
  auto p = d / "prefs.json";
  ASSERT_TRUE(platform::replace_file(p, "first"));
  ASSERT_TRUE(platform::replace_file(p, "second, longer"));
  EXPECT_EQ(platform::read_file(p).value(), "second, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::remove_all(d);
}

TEST(Files, ExclusivePublishNeverOverwritesAndSetsMode) {
  auto d = temp_dir("publish");
  auto p = d / "db.key";
  auto first = platform::publish_file_exclusive(p, std::string(32, 'a'), 0600);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = platform::publish_file_exclusive(p, std::string(32, 'b'), 0600);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(platform::read_file(p).value(), std::string(32, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::create_symlink(p, d / "link");
  EXPECT_TRUE(platform::is_symlink(d / "link"));
  EXPECT_FALSE(platform::is_symlink(p));
  EXPECT_FALSE(platform::read_file(d / "missing"));
  fs::remove_all(d);
}

TEST(Files, SmallReadsRefuseWhatIsNotASmallRegularFile) {
  auto d = temp_dir("small");
  ASSERT_TRUE(platform::replace_file(d / "token", "0123456789"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_symlink(d / "token", d / "link");
  using K = platform::SmallFileError::Kind;
  struct Case {
    const char* name;
    std::uint64_t cap;
    bool ok;
    K kind;
  } cases[] = {
      {"token", 10, true, K::Os}, {"link", 10, true, K::Os},     {"token", 9, false, K::TooLarge},
      {"fifo", 64, false, K::NotRegular}, {"zero", 64, false, K::NotRegular}, {"missing", 64, false, K::Os},
  };
  for (const auto& c : cases) {
    auto r = platform::read_small_file(d / c.name, c.cap);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, "0123456789") << c.name;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
  }
  EXPECT_EQ(platform::read_small_file(d / "token", 9).error().size, 10u);
  EXPECT_TRUE(platform::read_small_file(d / "missing", 9).error().not_found());
  fs::remove_all(d);
}

TEST(Random, FillsBuffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);
}

TEST(ThreadNames, KernelFormFitsFifteenBytesAndKeepsTheRole) {
  struct Case {
    const char* full;
    const char* kernel;
  } cases[] = {
      {"short", "short"},
      {"tolv-mgr.HttpReadApi.accept", "HttpRead.accept"},
      {"tolv-mgr.HttpReadApi.conn", "HttpReadAp.conn"},
      {"tolv-mgr.ControlChannel.accept", "ControlC.accept"},
      {"corpus-ingest-drain", "corpus-ingest-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::kernel_thread_name(c.full), c.kernel) << c.full;
  std::string seen;
  auto t = platform::spawn_named("tolv-mgr.Test.worker", [&] { seen = platform::thread_name(); });
  t.join();
  EXPECT_EQ(seen, "tolv-mgr.Test.worker");
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsTheLock) {
  platform::PoisonableMutex<int> m(1);
  { *m.lock() = 2; }
  EXPECT_EQ(*m.lock(), 2);
  try {
    auto g = m.lock();
    *g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_THROW(m.lock(), platform::PoisonError);
}

TEST(Channel, DeliversInOrderAndReportsEitherSideGone) {
  auto [tx, rx] = platform::channel<int>();
  auto tx2 = tx;
  std::thread t([&tx2] { for (int i = 0; i < 100; ++i) tx2.send(i); });
  t.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.reset();
  tx2.reset();
  EXPECT_FALSE(rx.recv().has_value());  // every sender gone: recv does not block
  auto [tx3, rx3] = platform::channel<int>();
  rx3.close();
  EXPECT_FALSE(tx3.send(1));
  EXPECT_FALSE(tx3.is_connected());
  auto closed = platform::closed_receiver<int>();
  EXPECT_FALSE(closed.recv().has_value());
}

TEST(Net, TcpReadsObeyTheirDeadline) {
  auto l = platform::tcp_listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  auto port = l->local_port();
  ASSERT_NE(port, 0);
  auto c = platform::tcp_connect("127.0.0.1", port, 1s);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto s = l->accept_for(1s);
  ASSERT_TRUE(s.has_value() && s->has_value());
  char buf[16];
  auto silent = (*s)->read_some(buf, sizeof buf, platform::deadline_in(50ms));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "timed out");
  ASSERT_TRUE(c->write_all("ping", platform::deadline_in(1s)));
  auto n = (*s)->read_some(buf, sizeof buf, platform::deadline_in(1s));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ping");
  auto taken = platform::tcp_listen("127.0.0.1", port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().addr_in_use);
}

TEST(Net, LocalSocketsReportThePeerUser) {
  std::string name = "platform-test-" + std::to_string(::getpid());
  auto l = platform::local_listen(name);
  ASSERT_TRUE(l.has_value()) << l.error();
  auto c = platform::local_connect(name, 1s);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto s = l->accept_for(1s);
  ASSERT_TRUE(s.has_value() && s->has_value());
  auto uid = platform::peer_uid(**s);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, platform::current_uid());
  EXPECT_FALSE(platform::local_listen(name).has_value());  // name taken
}

}  // namespace
