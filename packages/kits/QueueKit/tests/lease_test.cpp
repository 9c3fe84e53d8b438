// Drain lease rules, file format and file handling, with given times and short TTLs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CanonJson/number_text.hpp"
#include "QueueKit/lease.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace queue_kit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwner = "pid-7-0x1f";

// Binary mode lets the CR and LF bytes of the cases reach the file unchanged. The stream is closed
// on return, so the text is on disk before the lease reads it.
void put(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// A failed read becomes a marker text, so a comparison fails with a readable message instead of
// dereferencing an empty result.
std::string contents(const fs::path& p) {
  auto r = platform::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Each case puts one record in place, acquires once at a given time, then checks both the answer
// and the bytes left in the file.
TEST(DrainLeaseRules, AcquireDecidesByTheRecordFound) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no lease file
    double ttl;
    double now;
    bool held;
  };
  // Another owner's record holds while its distance from `now`, in either direction, is no more
  // than the TTL. With 15 s, 100 seen at 115 holds and at 115.000001 does not; 120 seen at 110 is
  // 10 s ahead and holds, while 200 is 90 s ahead and is stale. A record that does not parse
  // counts as stale. The owner is compared exactly, so a trailing CR makes it someone else's.
  const Case cases[] = {
      {"no file", nullptr, 15.0, 1700000000.5, true},
      {"own record however old", "pid-7-0x1f\n5", 15.0, 1e9, true},
      {"another owner exactly 15.0 s old holds", "other\n100", 15.0, 115.0, false},
      {"another owner older by any amount", "other\n100", 15.0, 115.000001, true},
      {"short ttl: exactly its age holds", "other\n100", 0.25, 100.25, false},
      {"short ttl: older is taken over", "other\n100", 0.25, 100.2501, true},
      {"a little ahead of the clock holds", "other\n120", 15.0, 110.0, false},
      {"more than the TTL ahead is stale", "other\n200", 15.0, 110.0, true},
      {"infinity is stale", "other\ninf", 15.0, 110.0, true},
      {"Infinity is stale", "other\n+Infinity", 15.0, 110.0, true},
      {"nan is stale", "other\nNaN", 15.0, 110.0, true},
      {"no line feed", "other", 15.0, 110.0, true},
      {"nothing after the line feed", "other\n", 15.0, 110.0, true},
      {"unparsable time", "other\n1x0", 15.0, 110.0, true},
      {"a lone point", "other\n.", 15.0, 110.0, true},
      {"another line after the time", "other\n100\n5", 15.0, 110.0, true},
      {"spaces, CR and LF after the time parse", "other\n100  \r\n", 15.0, 110.0, false},
      {"Unicode white space around the time", "other\n\u00a0100\u2003", 15.0, 110.0, false},
      {"sign and exponent", "other\n+1.1e2", 15.0, 110.0, false},
      {"a CR before the LF stays in the owner", "pid-7-0x1f\r\n100", 15.0, 110.0, false},
      {"not UTF-8", "oth\xff\n100", 15.0, 110.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("lease");
    auto lease = DrainLease::with_ttl(dir.path(), "encode", kOwner, c.ttl);
    // The lease is built first because it supplies the file name; building it does not take it.
    if (c.before) put(lease.path(), c.before);
    EXPECT_EQ(lease.acquire(c.now), c.held);
    if (c.held) {
      // A successful acquire replaces the whole record, so nothing of the earlier owner or of a
      // malformed text remains.
      EXPECT_EQ(contents(lease.path()), std::string(kOwner) + "\n" + canon_json::float_plain_text(c.now));
    } else {
      EXPECT_EQ(contents(lease.path()), c.before) << "a refusal touches no file";
    }
    // Holds for both outcomes: a takeover has renamed the temporary into place, and a refusal
    // leaves none.
    EXPECT_FALSE(fs::exists(lease.tmp_path()));
  }
}

// One owner acquires repeatedly, and each call rewrites the record. This shows the number format
// for a fraction, a whole second and a very large value.
TEST(DrainLeaseFile, Format) {
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "encode", kOwner);
  EXPECT_EQ(lease.ttl_secs(), 15.0);
  ASSERT_TRUE(lease.acquire(1700000000.5));
  EXPECT_EQ(contents(lease.path()), "pid-7-0x1f\n1700000000.5");
  // This time is earlier than the one recorded, yet the acquire succeeds, because an owner's own
  // record is renewed whatever its age.
  ASSERT_TRUE(lease.acquire(1700000000.0));
  EXPECT_EQ(contents(lease.path()), "pid-7-0x1f\n1700000000") << "whole seconds without a point";
  ASSERT_TRUE(lease.acquire(1e21));
  EXPECT_EQ(contents(lease.path()), "pid-7-0x1f\n1000000000000000000000") << "never an exponent";
  struct stat st {};
  ASSERT_EQ(::stat(lease.path().c_str(), &st), 0);
  // The mask keeps the permission bits only, without the file type that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = lease.read();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->owner, kOwner);
  // Exact equality is intended: the plain decimal text must read back as the same double.
  EXPECT_EQ(rec->timestamp, 1e21);
}

// File names are built from sanitised parts, while the record keeps the owner as given.
TEST(DrainLeaseFile, NamesAndScopes) {
  struct Case {
    const char* name;
    const char* scope;  // nullptr: the unscoped form
    const char* stream;
    const char* owner;
    const char* file;
    const char* tmp;
  };
  const Case cases[] = {
      {"plain", nullptr, "encode", "pid-1-0xab", "encode.drain.lease", ".encode.drain.lease.tmp.pid-1-0xab"},
      {"space and separator", nullptr, "a b/c", "o w", "a_b_c.drain.lease", ".a_b_c.drain.lease.tmp.o_w"},
      {"one _ per character", nullptr, "\u00e9t\u00e9", "x", "_t_.drain.lease", "._t_.drain.lease.tmp.x"},
      {"scoped", "5f0c2a1e-0000-4000-8000-00000000abcd", "import", "pid-1-0xab",
       "5f0c2a1e-0000-4000-8000-00000000abcd.import.drain.lease",
       ".5f0c2a1e-0000-4000-8000-00000000abcd.import.drain.lease.tmp.pid-1-0xab"},
      {"scope sanitised", "../my estate", "encode", "o", "___my_estate.encode.drain.lease",
       ".___my_estate.encode.drain.lease.tmp.o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("lease");
    // A null scope selects the plain constructor, whose file name has no scope prefix.
    auto lease = c.scope ? DrainLease::scoped(dir.path(), c.scope, c.stream, c.owner)
                         : DrainLease(dir.path(), c.stream, c.owner);
    EXPECT_EQ(lease.path(), dir.path() / c.file);
    EXPECT_EQ(lease.tmp_path(), dir.path() / c.tmp);
    EXPECT_EQ(lease.owner(), c.owner) << "the owner is kept unchanged";
    ASSERT_TRUE(lease.acquire(10.0));
    // The owner "o w" appears here with its space, although the temporary's name spells it "o_w".
    EXPECT_EQ(contents(lease.path()), std::string(c.owner) + "\n10");
  }
}

// The scope becomes part of the file name, so two estates draining the same stream hold separate
// leases at the same moment.
TEST(DrainLeaseFile, EstatesSharingADirectoryDoNotStarve) {
  platform::TempDir dir("lease");
  auto first = DrainLease::scoped(dir.path(), "estate-a", "encode", "pid-1-0x1");
  auto second = DrainLease::scoped(dir.path(), "estate-b", "encode", "pid-1-0x2");
  EXPECT_TRUE(first.acquire(100.0));
  EXPECT_TRUE(second.acquire(100.0));
  // The unscoped form shows the starvation the scope avoids.
  DrainLease plain_a(dir.path(), "encode", "pid-1-0x1");
  DrainLease plain_b(dir.path(), "encode", "pid-1-0x2");
  // The unscoped name differs from both scoped ones, so no record is in the way yet.
  EXPECT_TRUE(plain_a.acquire(100.0));
  // Both plain leases use one file, and the record just written has age 0, so the second owner is
  // refused.
  EXPECT_FALSE(plain_b.acquire(100.0));
}

// Release deletes the file only when its record names this owner. A missing file, another owner's
// record and an unreadable record are left as they are.
TEST(DrainLeaseFile, Release) {
  platform::TempDir dir("lease");
  DrainLease mine(dir.path(), "encode", kOwner);
  mine.release();  // no file: nothing happens
  EXPECT_FALSE(fs::exists(mine.path()));
  put(mine.path(), "other\n100");
  mine.release();
  EXPECT_EQ(contents(mine.path()), "other\n100");
  put(mine.path(), "garbage");
  mine.release();
  EXPECT_EQ(contents(mine.path()), "garbage");
  // "garbage" has no line feed and so does not parse. That makes it free to take, though release
  // would not delete it.
  ASSERT_TRUE(mine.acquire(200.0));
  mine.release();
  EXPECT_FALSE(fs::exists(mine.path()));
}

// Holding the lease means the new time was written. The old record still names this owner and is
// only 1 s old, but that alone must not count as success.
TEST(DrainLeaseFile, FailedRefreshIsNotReportedAsHeld) {
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "encode", kOwner);
  ASSERT_TRUE(lease.acquire(100.0));
  // The temporary cannot be created (a directory sits at its name): our old record stays.
  fs::create_directory(lease.tmp_path());
  EXPECT_FALSE(lease.acquire(101.0));
  EXPECT_EQ(contents(lease.path()), "pid-7-0x1f\n100");
  // The directory is empty, so `fs::remove` can delete it, and the next acquire can create its
  // temporary again.
  fs::remove(lease.tmp_path());
  EXPECT_TRUE(lease.acquire(102.0));
}

TEST(DrainLeaseFile, FailedRenameRemovesOnlyTheTemporary) {
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "encode", kOwner);
  // A rename over a non-empty directory fails; what sits at the lease's name must stay.
  fs::create_directories(lease.path() / "keep");
  EXPECT_FALSE(lease.acquire(100.0));
  EXPECT_TRUE(fs::exists(lease.path() / "keep"));
  // The temporary must be cleaned up on the failure path too, or each failed attempt would leave
  // one behind.
  EXPECT_FALSE(fs::exists(lease.tmp_path()));
}

// A link waiting at the temporary's name must be neither written through nor renamed into place as
// the lease.
TEST(DrainLeaseFile, PlantedLinkAtTheTemporaryIsNotFollowed) {
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "encode", kOwner);
  const fs::path victim = dir.path() / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, lease.tmp_path());
  ASSERT_TRUE(lease.acquire(100.0));
  EXPECT_EQ(contents(victim), "precious");
  // Had the link itself been renamed, the lease's name would now point at the victim file.
  EXPECT_FALSE(fs::is_symlink(lease.path()));
  EXPECT_EQ(contents(lease.path()), "pid-7-0x1f\n100");
}

// Another drainer in the middle of its turn (here: holding the takeover lock) keeps every
// other drainer from deciding: the acquire gives up after a bounded wait, reports the lease
// not held and touches nothing; once the turn ends, the lease is taken.
TEST(DrainLeaseFile, TurnOfAnotherDrainerIsWaitedForThenGivenUp) {
  platform::TempDir dir("lease");
  // With a TTL of 1 s the record from time 1 is long stale at 50 and at 100, so age is never the
  // reason for a refusal in this test.
  auto lease = DrainLease::with_ttl(dir.path(), "encode", kOwner, 1.0);
  EXPECT_EQ(lease.lock_path(), dir.path() / ".encode.drain.lease.lock");
  put(lease.path(), "other\n1");  // stale
  // The lock file has to exist before the `open` below, which does not pass O_CREAT.
  ASSERT_TRUE(lease.acquire(50.0)) << "made the lock file";
  struct stat st {};
  ASSERT_EQ(::stat(lease.lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another owner's stale record is put back. Without the lock it would be taken over at once, so
  // the refusal below can only come from the lock.
  put(lease.path(), "other\n1");

  // `flock` belongs to the open file description, not to the process. This separate `open`
  // therefore conflicts with the lease's own descriptor as another process would.
  const int fd = ::open(lease.lock_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(lease.acquire(100.0));
  // The limit is generous on purpose: it separates a bounded wait from an endless one and does not
  // measure its length.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the wait is bounded";
  lease.release();
  EXPECT_EQ(contents(lease.path()), "other\n1");
  ::close(fd);
  // Closing the only descriptor dropped the lock, so the same call at the same time now succeeds.
  EXPECT_TRUE(lease.acquire(100.0));
  EXPECT_EQ(contents(lease.path()), std::string(kOwner) + "\n100");
}

// Whatever is planted at the takeover lock's name, the lease answers at once: not held, with
// the trouble naming the file and what lies there, and nothing written through a link. Once the
// name is free again the lease is taken and the trouble is gone. A lock another process keeps
// past the wait is trouble too, named as such.
TEST(DrainLeaseFile, PlantedLockNameIsNamedAndNeverWaitedOn) {
  struct Case {
    const char* name;
    // An ASSERT inside such a function returns only from that function, so the test body carries
    // on after a failed `mkfifo`.
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    const char* says;
  };
  // The two link cases differ in their target: one exists and could be overwritten, the other does
  // not and could be created through the link.
  const Case cases[] = {
      {"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
       "is a directory, not a regular file"},
      {"link", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); },
       "is a symbolic link, not a regular file"},
      {"dangling link", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", lock); },
       "is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("lease");
    // The scoped form is used here and the plain one further down, so both kinds of lock name are
    // covered.
    auto lease = DrainLease::scoped(dir.path(), "estate", "encode", kOwner);
    const fs::path victim = dir.path() / "victim";
    put(victim, "precious");
    c.plant(lease.lock_path(), victim);
    // The second attempt shows that the refusal and its trouble are repeated for as long as the
    // obstacle is there.
    for (double now : {100.0, 101.0}) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(lease.acquire(now));
      // This limit is much tighter than the one for a held lock. Opening a FIFO could otherwise
      // block until a peer appears, and waiting would not turn any of these into a regular file.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
      ASSERT_TRUE(lease.trouble());
      EXPECT_EQ(lease.trouble()->kind, LeaseTrouble::Kind::NotRegular);
      EXPECT_EQ(lease.trouble()->text, lease.lock_path().string() + " " + c.says);
    }
    // Writing and releasing must also respect the blocked lock name: no lease file appears, and
    // the trouble stays set.
    lease.write(102.0);
    lease.release();
    EXPECT_TRUE(lease.trouble());
    EXPECT_FALSE(fs::exists(lease.path()));
    EXPECT_EQ(contents(victim), "precious");
    // Opening the dangling link with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(victim.string() + ".new"));
    // `fs::remove` deletes a link itself and not its target, and it also handles the FIFO and the
    // empty directory.
    fs::remove(lease.lock_path());
    EXPECT_TRUE(lease.acquire(103.0));
    EXPECT_FALSE(lease.trouble());
  }
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "import", kOwner);
  ASSERT_TRUE(lease.acquire(100.0));
  // From here the lock file is a regular one that is merely locked, which must be told apart from
  // the planted kinds above.
  const int fd = ::open(lease.lock_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The record on disk is this owner's own and 1 s old, yet without the lock the lease is not
  // reported as held.
  EXPECT_FALSE(lease.acquire(101.0));
  ASSERT_TRUE(lease.trouble());
  EXPECT_EQ(lease.trouble()->kind, LeaseTrouble::Kind::Held);
  EXPECT_EQ(lease.trouble()->text, lease.lock_path().string() + " is locked by another process");
  ::close(fd);
  EXPECT_TRUE(lease.acquire(102.0));
  // Trouble describes the latest attempt, so a successful acquire clears it.
  EXPECT_FALSE(lease.trouble());
}

// A link or a FIFO at the lease's own name is not read through: it reads as no lease and is
// replaced by this owner's record, the link's target untouched.
TEST(DrainLeaseFile, PlantedLeaseNameIsReplacedNotFollowed) {
  platform::TempDir dir("lease");
  DrainLease lease(dir.path(), "encode", kOwner);
  const fs::path other = dir.path() / "other.lease";
  put(other, "other\n100");  // a live record of another owner, reached only through the link
  fs::create_symlink(other, lease.path());
  EXPECT_FALSE(lease.read());
  // Read through the link, the other owner's record would be 1 s old and would refuse this
  // acquire. Success shows that the target was not consulted.
  EXPECT_TRUE(lease.acquire(101.0));
  EXPECT_FALSE(fs::is_symlink(lease.path()));
  EXPECT_EQ(contents(other), "other\n100");
  fs::remove(lease.path());
  // A blocking open of this FIFO for reading would hang, since nothing ever opens it for writing.
  ASSERT_EQ(::mkfifo(lease.path().c_str(), 0600), 0);
  EXPECT_TRUE(lease.acquire(102.0));
  EXPECT_EQ(contents(lease.path()), std::string(kOwner) + "\n102");
}

// Calls the parser directly, without files, to fix which time texts are accepted.
TEST(DrainLeaseFile, ParseLeaseText) {
  struct Case {
    const char* text;
    bool parses;
    const char* owner;
    double ts;
  };
  // The owner may be empty, and white space is allowed around the number but not inside it. A
  // point needs digits on one side only, while an exponent needs digits both before and after the
  // "e". Hexadecimal is refused. 1e400 is too large for a double and parses as infinity instead of
  // failing, which leaves it to acquire to treat the record as stale.
  const Case cases[] = {
      {"a\n1.5", true, "a", 1.5},     {"\n-2", true, "", -2.0},    {"a\n 7e1 ", true, "a", 70.0},
      {"a\n1.", true, "a", 1.0},      {"a\n.5", true, "a", 0.5},   {"a\n1e400", true, "a", HUGE_VAL},
      {"a\n1e", false, "", 0},        {"a\ne5", false, "", 0},     {"a\n0x10", false, "", 0},
      {"a\n1 2", false, "", 0},       {"a\n--1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_lease_text(c.text);
    ASSERT_EQ(r.has_value(), c.parses);
    // A refused text has no owner or time to compare, so the placeholders in its row are not
    // looked at.
    if (!r) continue;
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->timestamp, c.ts);
  }
}

TEST(DrainLeaseClock, UnixNowSecs) {
  const double a = platform::unix_now_seconds();
  const double b = unix_now_secs();
  // The platform clock is read first, so the lease's clock may be equal or later. The 5 s below
  // allows for a slow machine while still catching a wrong unit or epoch.
  EXPECT_GE(b, a);
  EXPECT_LT(b - a, 5.0);
}

}  // namespace
}  // namespace queue_kit
