// Files planted at a drain lease's lock name (".<estate stem>.<stream>.drain.lease.lock"), through
// a real `tolv-mgr serve`: a FIFO, a directory, a symbolic link, and another process's flock on
// it, at the lock of either stream of an estate that has drained once. Each is named on standard
// error, draining waits while it is there and resumes once it is gone, nothing is written through
// a link, and destroy answers at once with the planted file still in place. Every case is an
// estate of its own in one `serve`, so the cases run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "estates_harness.hpp"

namespace host_test {
namespace lock_files {

enum class Plant { Fifo, Directory, Link, Flock };

struct LockCase {
  Plant plant;
  const char* stream;
  const char* name;
  // What the line says after the file's name.
  std::string says() const {
    switch (plant) {
      case Plant::Fifo: return " is a FIFO, not a regular file";
      case Plant::Directory: return " is a directory, not a regular file";
      case Plant::Link: return " is a symbolic link, not a regular file";
      case Plant::Flock: return " is locked by another process";
    }
    return "";
  }
};

// One estate under one case: its lock name, what was planted, and what was measured.
struct Planted {
  LockCase c{};
  std::string uuid;
  fs::path db;
  fs::path queue;
  fs::path lock;
  fs::path victim;  // the link's target
  int held_fd = -1;  // the flock, while held
  std::optional<std::chrono::milliseconds> named_after, named_first_after, ingested_after, destroyed_after;
  int destroy_status = 0;
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Puts the case's file at the lock name, replacing the lock file (a drain may create it afresh
// between the removal and the plant: then again). The flock is taken on the lock file itself.
bool plant(Planted& p) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    switch (p.c.plant) {
      case Plant::Flock: {
        p.held_fd = ::open(p.lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.held_fd < 0) break;
        if (::flock(p.held_fd, LOCK_EX) == 0) return true;
        ::close(p.held_fd);
        p.held_fd = -1;
        break;
      }
      case Plant::Fifo:
        fs::remove(p.lock, ec);
        if (::mkfifo(p.lock.c_str(), 0600) == 0) return true;
        break;
      case Plant::Directory:
        fs::remove(p.lock, ec);
        if (::mkdir(p.lock.c_str(), 0700) == 0) return true;
        break;
      case Plant::Link:
        fs::remove(p.lock, ec);
        if (::symlink(p.victim.c_str(), p.lock.c_str()) == 0) return true;
        break;
    }
  }
  return false;
}

void unplant(Planted& p) {
  if (p.c.plant == Plant::Flock) {
    if (p.held_fd >= 0) ::close(p.held_fd);
    p.held_fd = -1;
    return;
  }
  std::error_code ec;
  fs::remove(p.lock, ec);
}

bool still_planted(const Planted& p) {
  struct stat st {};
  if (::lstat(p.lock.c_str(), &st) != 0) return false;
  switch (p.c.plant) {
    case Plant::Fifo: return S_ISFIFO(st.st_mode);
    case Plant::Directory: return S_ISDIR(st.st_mode);
    case Plant::Link: return S_ISLNK(st.st_mode);
    case Plant::Flock: return p.held_fd >= 0;
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

class LockFiles : public EstatesServe {
 protected:
  // Reads standard error until every estate's line has appeared `times` times, or the limit;
  // the time each first reached that count.
  void wait_for_lines(std::vector<Planted>& estates, std::size_t times, Clock::time_point from,
                      std::chrono::seconds limit) {
    const auto end = from + limit;
    for (auto& p : estates) p.named_after.reset();
    while (Clock::now() < end) {
      bool all = true;
      for (auto& p : estates) {
        if (!p.named_after && occurrences(proc_->stderr_text(), p.lock.string() + p.c.says()) >= times) {
          p.named_after = since(from);
        }
        all = all && p.named_after.has_value();
      }
      if (all) return;
      proc_->wait_for_stderr("\x01", 100ms);  // reads whatever arrived meanwhile
    }
  }
};

TEST_F(LockFiles, AnythingButARegularFileAtALeaseLockIsNamedAndNeverWaitedOn) {
  const LockCase cases[] = {
      {Plant::Fifo, "encode", "FifoEncode"},         {Plant::Fifo, "import", "FifoImport"},
      {Plant::Directory, "encode", "DirEncode"},     {Plant::Directory, "import", "DirImport"},
      {Plant::Link, "encode", "LinkEncode"},         {Plant::Link, "import", "LinkImport"},
      {Plant::Flock, "encode", "FlockEncode"},       {Plant::Flock, "import", "FlockImport"},
  };
  std::vector<Planted> estates;
  for (const auto& c : cases) {
    const auto provisioned = provision_sqlite(c.name, "GLK");
    ASSERT_FALSE(provisioned.db.empty()) << c.name;
    Planted p;
    p.c = c;
    p.uuid = provisioned.uuid;
    p.db = provisioned.db;
    p.queue = provisioned.queue();
    p.lock = p.db.parent_path() / fmt::format(".{}.{}.drain.lease.lock", p.db.stem().string(), c.stream);
    p.victim = dir_.path() / fmt::format("victim-{}", c.name);
    std::ofstream(p.victim) << "precious";
    estates.push_back(std::move(p));
  }
  // Each estate drains once on both streams.
  for (auto& p : estates) {
    Keyed q(p.queue);
    q.enqueue("first-encode", kJob, "encode", 1);
    q.enqueue("first-import", kJob, "import", 2);
  }
  for (auto& p : estates) {
    ASSERT_TRUE(wait_until([&] {
      Keyed q(p.queue);
      return q.outcome("first-encode") == "done" && q.outcome("first-import") == "done";
    })) << p.c.name << proc_->stderr_text();
    ASSERT_TRUE(fs::is_regular_file(p.lock)) << p.lock;
  }

  auto planted_at = Clock::now();
  for (auto& p : estates) ASSERT_TRUE(plant(p)) << p.c.name;
  wait_for_lines(estates, 1, planted_at, kPatience);
  for (auto& p : estates) {
    EXPECT_TRUE(p.named_after) << p.c.name << " named\n" << proc_->stderr_text();
    p.named_first_after = p.named_after;
  }

  // While the file is there the stream is not drained; once it is gone the job is ingested.
  for (auto& p : estates) Keyed(p.queue).enqueue("while-planted", kJob, p.c.stream, 3);
  std::this_thread::sleep_for(1s);
  for (auto& p : estates) EXPECT_EQ(Keyed(p.queue).outcome("while-planted"), "new") << p.c.name;
  const auto freed_at = Clock::now();
  for (auto& p : estates) unplant(p);
  wait_until([&] {
    bool all = true;
    for (auto& p : estates) {
      if (!p.ingested_after && Keyed(p.queue).outcome("while-planted") == "done") p.ingested_after = since(freed_at);
      all = all && p.ingested_after.has_value();
    }
    return all;
  });
  for (const auto& p : estates) EXPECT_TRUE(p.ingested_after) << p.c.name << " ingested once the name is free";

  // Planted again (a new streak, named again): drain, quiesce and destroy answer with the file still
  // there.
  planted_at = Clock::now();
  for (auto& p : estates) ASSERT_TRUE(plant(p)) << p.c.name;
  wait_for_lines(estates, 2, planted_at, kPatience);
  for (const auto& p : estates) EXPECT_TRUE(p.named_after) << p.c.name << " named again\n" << proc_->stderr_text();
  for (auto& p : estates) {
    for (const char* verb : {"drain", "quiesce"}) {
      const auto asked = Clock::now();
      auto r = http_exchange(port_, control_post(fmt::format("/api/control/estate/{}", verb),
                                                 fmt::format(R"({{"estateUUID":"{}"}})", p.uuid)));
      EXPECT_EQ(r.status, 200) << p.c.name << " " << verb << " " << r.body;
      EXPECT_LT(since(asked), 30s) << p.c.name << " " << verb;
    }
    const auto asked = Clock::now();
    auto r = http_exchange(port_, control_post("/api/control/estate/destroy",
                                               fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})",
                                                           p.uuid, p.c.name)));
    p.destroyed_after = since(asked);
    p.destroy_status = r.status;
    EXPECT_EQ(r.status, 200) << p.c.name << " " << r.body;
    EXPECT_LT(*p.destroyed_after, 30s) << p.c.name;
    EXPECT_TRUE(still_planted(p)) << p.c.name;
  }
  for (auto& p : estates) {
    EXPECT_EQ(read_all(p.victim), "precious") << p.c.name << ": nothing is written through the link";
    unplant(p);
  }
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  for (const auto& p : estates) EXPECT_EQ(listing.body.find(p.uuid), std::string::npos) << p.c.name;
  for (const auto& f : fs::directory_iterator(EstatesServe::estates())) {
    if (fs::is_regular_file(fs::symlink_status(f.path()))) {
      EXPECT_FALSE(file_contains(f.path(), "Delta epsilon")) << f.path();
    }
  }

  auto ms = [](const std::optional<std::chrono::milliseconds>& d) {
    return d ? fmt::format("{} ms", d->count()) : std::string("never");
  };
  for (const auto& p : estates) {
    std::printf("%-12s named after %s (again after %s), ingested %s after the name was freed, destroy %d after %s\n",
                p.c.name, ms(p.named_first_after).c_str(), ms(p.named_after).c_str(), ms(p.ingested_after).c_str(),
                p.destroy_status, ms(p.destroyed_after).c_str());
  }
}

// A producer changes claimed jobs' rows while earlier groups of the same claim are ingested
// (two first jobs of about 4 MiB each, a group each): one payload turned TEXT, one grown to
// 40 MiB of valid JSON. Neither is read: each ends "blocked" with one line, none stays "cur".
TEST_F(LockFiles, RowsChangedAfterTheClaimEndBlockedUnread) {
  const auto estate = provision_sqlite("Changed", "GLK");
  ASSERT_FALSE(estate.db.empty());
  Keyed q(estate.queue());
  std::string words;
  for (int i = 0; words.size() < 4 * 1024 * 1024 - 200; ++i) words += fmt::format("w{}x{} ", i % 9000, i % 7);
  q.exec("BEGIN");
  for (const char* id : {"large-1", "large-2"}) {
    q.enqueue(id,
              fmt::format(R"({{"sourceID":"{}","text":"{}.","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}})", id,
                          words),
              "import", id[6] - '0');
  }
  q.enqueue("turned-text", kJob, "import", 3);
  q.enqueue("grown", kJob, "import", 4);
  q.exec("COMMIT");
  const auto claimed_by = Clock::now() + 60s;
  while (q.outcome("grown") != "cur" && Clock::now() < claimed_by) std::this_thread::sleep_for(5ms);
  q.exec(R"(UPDATE "queuekit_jobs" SET "payload" = CAST("payload" AS TEXT) WHERE "id" = 'turned-text')");
  q.exec(R"(UPDATE "queuekit_jobs" SET "payload" = CAST('{"sourceID":"grown","text":"' || printf('%*s', 41943040, '') ||
            '","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}' AS BLOB) WHERE "id" = 'grown')");
  // The changed rows' group starts only once the jobs before it are completed. A claim takes
  // the small jobs first and then each large one on its own, so "large-2" may still be new here.
  const std::string large_2 = q.outcome("large-2");
  const bool changed_before_their_group = large_2 == "cur" || large_2 == "new";
  ASSERT_TRUE(wait_until([&] { return q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status" = 'cur')") == "0"; }))
      << q.outcome("large-2") << " " << q.outcome("turned-text") << " " << q.outcome("grown");
  ASSERT_TRUE(changed_before_their_group) << "the rows were changed only after their group had started";
  EXPECT_EQ(q.outcome("large-1"), "done");
  EXPECT_EQ(q.outcome("large-2"), "done");
  EXPECT_EQ(q.outcome("turned-text"), "blocked");
  EXPECT_EQ(q.outcome("grown"), "blocked");
  EXPECT_TRUE(proc_->wait_for_stderr(
      "QueueKit: job \"grown\" of stream \"import\": the payload grew to 41943117 bytes, over the limit of 33554432 "
      "bytes when its payload was read; completed \"blocked\" unread\n")) << proc_->stderr_text();
  EXPECT_TRUE(proc_->wait_for_stderr(
      "QueueKit: job \"turned-text\" of stream \"import\": the payload is no longer a BLOB (stored as text) when its "
      "payload was read; completed \"blocked\" unread\n")) << proc_->stderr_text();
  EXPECT_EQ(q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status" = 'cur')"), "0");
}

}  // namespace lock_files
}  // namespace host_test
