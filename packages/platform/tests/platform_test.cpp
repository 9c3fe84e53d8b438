/*
 * Exercises the platform helpers against the real kernel, with FIFOs, symbolic links, loopback and
 * Unix sockets, CPU masks and a forked child under seccomp. Tests that touch the disk take a
 * directory from temp_dir and remove it as their last step, so a failed ASSERT leaves it behind.
 * Tables of cases name the failing row in the message. Settings wider than one test are kept from
 * leaking into later ones: the umask is put back, the system call filter goes into a child
 * process, and the CPU pin into a short-lived thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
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

// The process id keeps test runs going on at the same time apart, and whatever an earlier run left
// under the same name is wiped first. Two live directories in one process need different tags,
// since the second call would delete the first one's contents.
fs::path temp_dir(const char* tag) {
  fs::path d = fs::temp_directory_path() / (std::string("platform-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(AppDataDir, FollowsTheFallbackOrder) {
  struct Case {
    const char* name;
    // The lookup gets this snapshot instead of the process's own environment, so the result does
    // not depend on who runs the test. The order checked is LOCALAPPDATA, then USERPROFILE with
    // AppData/Local added, then XDG_DATA_HOME as it stands, then HOME with .local/share added,
    // then the current directory.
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
  // The one entry is prefs.json itself; a temporary left by either write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::remove_all(d);
}

TEST(Files, ExclusivePublishNeverOverwritesAndSetsMode) {
  auto d = temp_dir("publish");
  auto p = d / "db.key";
  auto first = platform::publish_file_exclusive(p, std::string(32, 'a'), 0600);
  ASSERT_TRUE(first.has_value());
  // The outer result says whether the call worked, the inner bool whether this call created the
  // file. Finding the name already taken is therefore a success holding false, not an error.
  EXPECT_TRUE(*first);
  auto second = platform::publish_file_exclusive(p, std::string(32, 'b'), 0600);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(platform::read_file(p).value(), std::string(32, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counted before the link is added below, so a temporary left by the winning or the losing
  // publish would show up here.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::create_symlink(p, d / "link");
  EXPECT_TRUE(platform::is_symlink(d / "link"));
  EXPECT_FALSE(platform::is_symlink(p));
  EXPECT_FALSE(platform::read_file(d / "missing"));
  fs::remove_all(d);
}

TEST(Files, PrivateDirectoriesAre0700WhateverTheUmaskAndExistingOnesKeepTheirMode) {
  auto d = temp_dir("private-dirs");
  // A path that cannot be examined gives 0, which matches none of the modes expected below, so a
  // missing directory fails the check too.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0755);
  // mkdir clears the umask's bits from the mode it is asked for, so both extremes are tried. With
  // mask 0 nothing is cleared and a careless 0777 would stay; with 0277 a request for 0700 comes
  // out as 0500. Getting 0700 both times takes more than passing the right mode to mkdir.
  const mode_t old = ::umask(0);
  auto made = platform::create_private_directories(d / "open" / "a" / "b");
  // The comma operator narrows the mask before the second call runs. Results are only stored here
  // and asserted after the old mask is back, because a failing ASSERT returns at once and would
  // leave the whole process with the changed mask.
  auto narrow = (::umask(0277), platform::create_private_directories(d / "narrow"));
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(narrow.has_value()) << narrow.error();
  EXPECT_EQ(mode_of(d / "open"), 0755u);
  EXPECT_EQ(mode_of(d / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(d / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(d / "narrow"), 0700u);
  // Directories that already exist count as success, while a plain file in the middle of the path,
  // as in the next case, is an error.
  EXPECT_TRUE(platform::create_private_directories(d / "open" / "a" / "b").has_value());
  platform::replace_file(d / "file", "x");
  EXPECT_FALSE(platform::create_private_directories(d / "file" / "below").has_value());
  fs::remove_all(d);
}

TEST(Files, SmallReadsRefuseWhatIsNotASmallRegularFile) {
  auto d = temp_dir("small");
  ASSERT_TRUE(platform::replace_file(d / "token", "0123456789"));
  // Opening a FIFO that has no writer normally blocks, and /dev/zero never reaches an end. Both
  // must be refused for what they are, before a read depends on their size.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "zero");
  fs::create_symlink(d / "token", d / "link");
  using K = platform::SmallFileError::Kind;
  struct Case {
    const char* name;
    // The cap is inclusive: the ten-byte token is read with a cap of 10 and refused as TooLarge
    // with 9. In rows that succeed, kind is not looked at.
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
  // The error carries the file's real size, 10, not the cap that it exceeded.
  EXPECT_EQ(platform::read_small_file(d / "token", 9).error().size, 10u);
  EXPECT_TRUE(platform::read_small_file(d / "missing", 9).error().not_found());
  fs::remove_all(d);
}

// A file kept by name opens only as a regular file, at once whatever lies there: a FIFO, a
// directory or a link (dangling or not) is refused and named, nothing is created through a link,
// and a link is not read through when links are refused.
TEST(Files, RegularFileOpensRefuseWhatElseLiesAtTheName) {
  auto d = temp_dir("regular");
  ASSERT_TRUE(platform::replace_file(d / "file", "kept"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "file", d / "link");
  // Its target is not created, so an open with O_CREAT that followed the link would bring the file
  // "target" into being; the check after the loop looks for it.
  fs::create_symlink(d / "target", d / "dangling");
  struct Case {
    const char* name;
    int flags;
    const char* found;  // nullptr: opens
  } cases[] = {
      {"file", O_RDONLY, nullptr},          {"new", O_RDONLY | O_CREAT, nullptr},
      {"fifo", O_RDONLY | O_CREAT, "a FIFO"}, {"fifo", O_WRONLY, "a FIFO"},
      {"dir", O_RDONLY | O_CREAT, "a directory"}, {"link", O_RDWR, "a symbolic link"},
      {"dangling", O_RDONLY | O_CREAT, "a symbolic link"},
  };
  for (const auto& c : cases) {
    // A plain read-only open of a FIFO waits for a writer, and a write-only one for a reader.
    // Neither exists here, so a prompt return shows that the call does not wait for the other end.
    const auto began = std::chrono::steady_clock::now();
    auto r = platform::open_regular_file(d / c.name, c.flags);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.name;
    EXPECT_EQ(r.has_value(), c.found == nullptr) << c.name;
    // Both conditions are needed: error() may only be read on a failed result, and a null found
    // cannot be joined into the expected text.
    if (!r && c.found) {
      EXPECT_EQ(r.error().kind, platform::RegularFileError::Kind::NotRegular) << c.name;
      EXPECT_EQ(r.error().found, c.found) << c.name;
      EXPECT_EQ(r.error().text, std::string("is ") + c.found + ", not a regular file") << c.name;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(d / "new"));
  EXPECT_FALSE(fs::exists(d / "target"));
  EXPECT_EQ(*platform::read_file(d / "file"), "kept");
  EXPECT_TRUE(platform::open_regular_file(d / "missing", O_RDONLY).error().not_found());
  // By default the small read follows a link to a regular file; with Links::Refuse the same name
  // is reported as NotRegular, while the file itself still opens.
  EXPECT_EQ(*platform::read_small_file(d / "link", 64), "kept");
  auto refused = platform::read_small_file(d / "link", 64, platform::Links::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::SmallFileError::Kind::NotRegular);
  EXPECT_EQ(*platform::read_small_file(d / "file", 64, platform::Links::Refuse), "kept");
  EXPECT_TRUE(platform::read_small_file(d / "missing", 64, platform::Links::Refuse).error().not_found());
  fs::remove_all(d);
}

// Temporaries a killed writer left behind are removed once old; young ones, other files and
// names that only look alike stay.
TEST(Files, StaleTemporariesOfOneFileAreRemoved) {
  auto d = temp_dir("stale-tmp");
  const fs::path prefs = d / "prefs.json";
  ASSERT_TRUE(platform::replace_file(prefs, "{}"));
  // Five minutes back is well past the 60 seconds given to the cleanup below, and the files left
  // untouched are only moments old, so a slow test run does not blur the two groups.
  const auto old_time = fs::file_time_type::clock::now() - 5min;
  struct Case {
    const char* name;
    bool old;
    bool removed;
  } cases[] = {
      {".prefs.json.0123456789abcdef.tmp", true, true},
      {".prefs.json.fedcba9876543210.tmp", false, false},  // a writer may still be at work
      {".prefs.json.0123456789abcdeg.tmp", true, false},   // not hex
      {".prefs.json.0123456789abcde.tmp", true, false},    // too short
      {".other.json.0123456789abcdef.tmp", true, false},   // another file's
      {"prefs.json.0123456789abcdef.tmp", true, false},
  };
  for (const auto& c : cases) {
    // The look-alike names are written as ordinary targets, and the modification time is set back
    // afterwards, since writing would make it fresh again.
    ASSERT_TRUE(platform::replace_file(d / c.name, "x"));
    if (c.old) fs::last_write_time(d / c.name, old_time);
  }
  // The result is the number of files removed. Only the first row has the leading dot, the
  // target's name, exactly sixteen hex digits, the .tmp ending and enough age.
  EXPECT_EQ(platform::remove_stale_temporaries(prefs, 60s), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(prefs));
  // A directory that does not exist means nothing to remove, not a failure.
  EXPECT_EQ(platform::remove_stale_temporaries(d / "missing-dir" / "x", 60s), 0u);
  fs::remove_all(d);
}

// Lengths of one, two and three bytes give two, one and no padding signs. The last row reaches the
// end of the alphabet: ff fe fd splits into the six-bit values 63, 63, 59, 61, hence "//79", and
// the single fc left over becomes "/A==". A URL variant would write "_" for 63.
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"},
               {{0xff, 0xfe, 0xfd, 0xfc}, "//79/A=="}};
  for (const auto& c : cases) EXPECT_EQ(platform::base64_encode(c.in), c.out) << c.out;
}

// Without random bytes there is no fresh temporary name: the write fails instead of using a
// fixed suffix (two writers would then share one temporary file). The kernel's random source
// is made to fail in a child process with a seccomp filter.
TEST(Files, ReplaceFailsWhenTheRandomSourceFails) {
  auto d = temp_dir("norandom");
  // A seccomp filter cannot be taken off again, so it is installed in a child. The child reports
  // through its exit status, as a failed expectation there would not reach the parent's test
  // result, and leaves with _exit so that the parent's exit handlers and buffered output are not
  // run twice.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The filter loads the system call number and compares it with getrandom. A match goes on to
    // the next statement, which returns EIO; anything else skips one statement and is allowed. The
    // error must not be EINTR, which random_bytes answers by trying again without end.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without extra privileges the kernel accepts a filter only after no_new_privs is set, so the
    // order of the two calls matters.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    auto w = platform::replace_file(d / "prefs.json", "{}");
    // Besides the error text, the directory must still be empty: a write under some fallback name
    // would leave a file there.
    const bool refused = !w && w.error().find("cannot name a temporary file") != std::string::npos;
    ::_exit(refused && fs::is_empty(d) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no seccomp here; 1: the write went ahead";
  fs::remove_all(d);
}

TEST(Random, FillsBuffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  // A call that wrote nothing would leave both arrays zero and equal, while two real 32-byte fills
  // coincide with a chance of 1 in 2^256.
  EXPECT_NE(a, b);
}

// In the third row, dropping "tolv-mgr." leaves "HttpReadApi.conn", 16 bytes and one too many. The
// role ".conn" takes 5 of the 15, so the first 10 bytes of the rest stay: "HttpReadAp.conn". A
// name without dots has no role to keep and is cut after 15 bytes.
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
  // thread_name returns a view into storage of the calling thread, so the text is copied into a
  // string before that thread ends. The join makes the write visible here, and the name comes back
  // whole, not in the kernel's short form.
  auto t = platform::spawn_named("tolv-mgr.Test.worker", [&] { seen = platform::thread_name(); });
  t.join();
  EXPECT_EQ(seen, "tolv-mgr.Test.worker");
}

// A process pinned to fewer CPUs than the machine has sizes its pools from the pin.
TEST(Thread, ParallelismFollowsTheAffinityMask) {
  // The expected count comes from the current mask, not from the machine, because the test run may
  // itself be pinned.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(platform::available_parallelism(), static_cast<unsigned>(CPU_COUNT(&all)));
  unsigned pinned = 0;
  // Pid 0 means the calling thread, so pinning inside a thread of its own leaves the mask of the
  // test's main thread alone.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU is picked from the allowed set, since CPU 0 need not be in it. If the pin is
    // refused, pinned stays 0 and the test fails.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = platform::available_parallelism();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsTheLock) {
  platform::PoisonableMutex<int> m(1);
  { *m.lock() = 2; }
  EXPECT_EQ(*m.lock(), 2);
  // The guard is destroyed while the exception unwinds, and that is what marks the lock. The
  // normal release above left it usable. Once poisoned, lock() throws instead of handing out the
  // half-changed value.
  try {
    auto g = m.lock();
    *g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_THROW(m.lock(), platform::PoisonError);
}

// Memory running out inside a holder that restores is not a half-done update: the lock is
// released unpoisoned with the restored value, uncounted; any other exception still poisons.
TEST(PoisonableMutex, MemoryRunningOutUnderARestoringHolderLeavesTheLockUsable) {
  platform::PoisonableMutex<std::vector<int>> m(std::vector<int>{1});
  // The count is compared with a reading taken here, not with a fixed number, since other tests
  // poison locks too.
  const auto before = platform::lock_poisonings();
  EXPECT_THROW(m.with_lock_restoring(
                   [](std::vector<int>& v) {
                     // The push makes the vector {1, 2} before the allocation failure; the
                     // restoring function cuts it back to {1}, which the later lock() reads. The
                     // caller still gets the bad_alloc.
                     v.push_back(2);
                     throw std::bad_alloc();
                   },
                   [](std::vector<int>& v) noexcept { v.resize(1); }),
               std::bad_alloc);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(platform::lock_poisonings(), before);
  EXPECT_EQ(*m.lock(), std::vector<int>{1});
  EXPECT_EQ(m.with_lock_restoring([](std::vector<int>& v) { return v.size(); }, platform::left_unchanged), 1u);

  // A restoring function does not help here: left_unchanged is passed, yet an exception other than
  // bad_alloc poisons the lock and raises the count by one.
  EXPECT_THROW(m.with_lock_restoring([](std::vector<int>&) -> int { throw std::runtime_error("not memory"); },
                                     platform::left_unchanged),
               std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(platform::lock_poisonings(), before + 1);
}

TEST(PoisonableMutex, TheInnermostHeldKindIsKnownOnEveryWayOut) {
  platform::PoisonableMutex<int> outer(0);
  platform::PoisonableMutex<std::vector<int>> inner;
  // Held by reference, so each check below reads the thread's present value. A lock's kind is the
  // type_info of the value it guards, and null means that nothing is held.
  auto& here = platform::innermost_poisonable_lock_here();
  EXPECT_EQ(here, nullptr);
  {
    auto a = outer.lock();
    EXPECT_EQ(here, &typeid(int));
    {
      auto b = inner.lock();
      EXPECT_EQ(here, &typeid(std::vector<int>));
      // Both b and moved end at the same brace. Only moved still owns the lock, so the value must
      // step back to the outer kind once, not twice.
      auto moved = std::move(b);  // a moved guard keeps the lock and what was outside it
      EXPECT_EQ(here, &typeid(std::vector<int>));
    }
    EXPECT_EQ(here, &typeid(int));
    EXPECT_THROW(inner.with_lock_restoring([](std::vector<int>&) -> int { throw std::bad_alloc(); },
                                           platform::left_unchanged),
                 std::bad_alloc);  // released unpoisoned
    EXPECT_EQ(here, &typeid(int));
    EXPECT_THROW(inner.with_lock_restoring([](std::vector<int>&) -> int { throw std::runtime_error("x"); },
                                           platform::left_unchanged),
                 std::runtime_error);  // poisoned on the way out
    EXPECT_EQ(here, &typeid(int));
    EXPECT_THROW((void)inner.lock(), platform::PoisonError);  // refused: nothing held
    EXPECT_EQ(here, &typeid(int));
  }
  EXPECT_EQ(here, nullptr);
  std::thread([] { EXPECT_EQ(platform::innermost_poisonable_lock_here(), nullptr); }).join();  // per thread
}

TEST(PoisonableMutex, PoisonIsReadableWhileAnotherThreadHoldsTheLock) {
  platform::PoisonableMutex<int> m(0);
  auto held = m.lock();
  // Starts as true, so the expectation below holds only if the other thread's call returned and
  // stored false.
  bool seen = true;
  std::thread([&] { seen = m.is_poisoned(); }).join();  // must neither block nor race
  EXPECT_FALSE(seen);
}

TEST(Channel, DeliversInOrderAndReportsEitherSideGone) {
  auto [tx, rx] = platform::channel<int>();
  // A second sender on the same channel: the receiver sees the end only after both tx and tx2 are
  // reset.
  auto tx2 = tx;
  std::thread t([&tx2] { for (int i = 0; i < 100; ++i) tx2.send(i); });
  // Nothing has been received when the thread is joined, so the hundred sends must queue up
  // without waiting for the receiver.
  t.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  // Senders still exist here, so an empty result means only that nothing is waiting; recv() would
  // block at this point.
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
  // Port 0 lets the kernel choose a free port, which is then read back, so runs in parallel do not
  // collide.
  auto l = platform::tcp_listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  auto port = l->local_port();
  ASSERT_NE(port, 0);
  auto c = platform::tcp_connect("127.0.0.1", port, 1s);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto s = l->accept_for(1s);
  // Two layers are checked before the double dereference: the accept may fail, or it may succeed
  // without holding a connection.
  ASSERT_TRUE(s.has_value() && s->has_value());
  char buf[16];
  // The client has sent nothing yet, so only the deadline can end this read. The connection stays
  // usable afterwards, as the "ping" read below shows.
  auto silent = (*s)->read_some(buf, sizeof buf, platform::deadline_in(50ms));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "timed out");
  ASSERT_TRUE(c->write_all("ping", platform::deadline_in(1s)));
  auto n = (*s)->read_some(buf, sizeof buf, platform::deadline_in(1s));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ping");
  // The first listener is still open, so the same port must be refused, with a flag callers can
  // test instead of the error text.
  auto taken = platform::tcp_listen("127.0.0.1", port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().addr_in_use);
}

TEST(Net, LocalSocketsReportThePeerUser) {
  auto d = temp_dir("local");
  const fs::path path = d / "ctl.sock";
  auto l = platform::local_listen(path);
  ASSERT_TRUE(l.has_value()) << l.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Connecting before accepting works in a single thread because the kernel queues the connection
  // on the listening socket.
  auto c = platform::local_connect(path, 1s);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto s = l->accept_for(1s);
  ASSERT_TRUE(s.has_value() && s->has_value());
  auto uid = platform::peer_uid(**s);
  ASSERT_TRUE(uid.has_value());
  // Both ends belong to this process, so the peer's user must be its own.
  EXPECT_EQ(*uid, platform::current_uid());
  fs::remove_all(d);
}

// A socket file is taken over only when nothing answers on it.
TEST(Net, LocalListenReplacesOnlyADeadSocket) {
  auto d = temp_dir("stale");
  const fs::path live = d / "live.sock", dead = d / "dead.sock", plain = d / "plain.sock";
  // Kept alive to the end of the test, so that the "live server" row finds a listener and the
  // connection after the loop still has one to reach.
  auto serving = platform::local_listen(live);
  ASSERT_TRUE(serving) << serving.error();
  { auto gone = platform::local_listen(dead); ASSERT_TRUE(gone) << gone.error(); }  // closed, file left
  ASSERT_TRUE(fs::exists(dead));
  ASSERT_TRUE(platform::replace_file(plain, "not a socket"));
  struct Case {
    const char* name;
    fs::path path;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"live server", live, false, "another server answers"},
      {"dead server", dead, true, ""},
      {"regular file", plain, false, "is not a socket"},
      {"too long", d / std::string(120, 'x'), false, "longer than"},
  };
  for (const auto& c : cases) {
    auto l = platform::local_listen(c.path);
    EXPECT_EQ(l.has_value(), c.ok) << c.name;
    if (!l) {
      EXPECT_NE(l.error().find(c.error_part), std::string::npos) << c.name << ": " << l.error();
    }
  }
  EXPECT_TRUE(platform::local_connect(live, 1s)) << "the live server keeps its socket";
  EXPECT_EQ(platform::read_file(plain).value_or(""), "not a socket");
  fs::remove_all(d);
}

TEST(RuntimeDir, MustBeAPrivateDirectoryOfThisUser) {
  auto d = temp_dir("runtime");
  const fs::path open_dir = d / "open", priv = d / "private", file = d / "file", link = d / "link";
  fs::create_directories(open_dir);
  fs::create_directories(priv);
  ::chmod(open_dir.c_str(), 0755);
  ::chmod(priv.c_str(), 0700);
  ASSERT_TRUE(platform::replace_file(file, "x"));
  // The link leads to the directory that passes in the first row, so its refusal can only come
  // from being a link.
  fs::create_directory_symlink(priv, link);
  struct Case {
    const char* name;
    std::string xdg;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"private", priv.string(), true, ""},
      {"open to others", open_dir.string(), false, "open to other users (mode 0755)"},
      {"a file", file.string(), false, "is not a directory"},
      {"a link", link.string(), false, "is not a directory"},
      {"missing", (d / "missing").string(), false, "cannot use"},
  };
  for (const auto& c : cases) {
    const platform::EnvSnapshot env{{"XDG_RUNTIME_DIR", c.xdg}};
    auto r = platform::private_runtime_dir("platform-test-", &env);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, fs::path(c.xdg)) << c.name;
    }
    if (!r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // Only a privileged process can give a directory away, so this part is skipped for ordinary
  // users. It follows the table because the first row needs priv to belong to this user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(priv.c_str(), 65534, 65534), 0);
    const platform::EnvSnapshot env{{"XDG_RUNTIME_DIR", priv.string()}};
    auto r = platform::private_runtime_dir("platform-test-", &env);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("belongs to user 65534"), std::string::npos) << r.error();
  }
  // Unset: a directory of this user's own under /tmp, made private.
  const platform::EnvSnapshot none;
  // The fallback lies directly in /tmp, outside the test's directory. The process id in the prefix
  // keeps parallel runs apart, and the directory needs a removal of its own at the end.
  const std::string prefix = "platform-test-" + std::to_string(::getpid()) + "-";
  auto fallback = platform::private_runtime_dir(prefix, &none);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, fs::path("/tmp/" + prefix + std::to_string(::getuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(*fallback);
  fs::remove_all(d);
}

}  // namespace
