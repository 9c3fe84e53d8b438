/*
 * Checks how batches of recorded words become files in a pool directory: names and bytes,
 * permissions, the cap on entries, name collisions, concurrent recording, and the paths taken from
 * the environment. Words go through a NovelTokenCache whose callback hands each full batch to
 * NovelPool::submit, or a test calls submit directly with a made-up batch. submit reports trouble
 * as text lines to a sink, so the tests read an empty list of lines as success.
 */
#include <gtest/gtest.h>

#include <platform/files.hpp>
#include <platform/temp_dir.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RazozuzAre/documents.hpp"
#include "RazozuzAre/novel_pool.hpp"

namespace {

using namespace lattice;
namespace fs = std::filesystem;

NovelSubmission submission(std::size_t n, const std::string& prefix = "w") {
  NovelSubmission s{"1.1.0", "other", "hmm-viterbi-3", {}};
  for (std::size_t k = 0; k < n; ++k) s.entries.push_back({prefix + std::to_string(k), "NOUN"});
  return s;
}

// Sorted because directory order is unspecified; the zero-padded numbers in pool names make path
// order time order as well. Subdirectories and links are listed too.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const fs::path& p) { return *platform::read_file(p); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Lines {
  std::vector<std::string> lines;
  // The returned function points back at this object, which must outlive it. Each view is copied,
  // so the text stays readable after the reporting call ends.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(PoolFiles, NamesAndBytes) {
  // The first number is the time in whole milliseconds, padded to 13 digits; the second is the
  // nanoseconds within the current second, in hex. Half a second is 500,000,000 ns, hence
  // 1dcd6500.
  EXPECT_EQ(NovelPool::file_name(1767225600500000000), "pool_1767225600500_1dcd6500.json");
  EXPECT_EQ(NovelPool::file_name(999'000'000'001), "pool_0000000999000_00000001.json");
  EXPECT_EQ(NovelPool::file_name(5), "pool_0000000000000_00000005.json");
  // A time before the epoch clamps both parts to zero, so all such readings share one name; the
  // link test below relies on that.
  EXPECT_EQ(NovelPool::file_name(-1'500'000'000), "pool_0000000000000_00000000.json");
  NovelSubmission s{"1.1.0", "other", "hmm-viterbi-3", {{"na\xC3\xAFve", "NOUN"}, {"a\"b\\c\n\x01", "OTHER"}}};
  EXPECT_EQ(NovelPool::serialise(s),
            "{\n"
            "  \"table_version\": \"1.1.0\",\n"
            "  \"platform\": \"other\",\n"
            "  \"tagger_version\": \"hmm-viterbi-3\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"token\": \"na\xC3\xAFve\",\n"
            "      \"tag\": \"NOUN\"\n"
            "    },\n"
            "    {\n"
            "      \"token\": \"a\\\"b\\\\c\\n\\u0001\",\n"
            "      \"tag\": \"OTHER\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(PoolFiles, FiftiethWordWritesOnePrivateFileInRecordingOrder) {
  platform::TempDir tmp("lattice-pool");
  const fs::path dir = tmp.path() / "a" / "pool";
  Lines msgs;
  NovelTokenCache cache("1.1.0", "other", "hmm-viterbi-3",
                        [&](NovelSubmission s) { NovelPool::submit(dir, s, msgs.sink()); });
  // Odd k records "same" 24 times, and each repeat counts towards the batch and is written out.
  // After 49 words nothing has been handed on, so not even the directory exists.
  for (int k = 0; k < 49; ++k) cache.record(k % 2 ? "same" : "w" + std::to_string(k), WordClass::Noun);
  EXPECT_FALSE(fs::exists(dir));
  cache.record("last", WordClass::Verb);
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(msgs.lines.empty());
  NovelSubmission want{"1.1.0", "other", "hmm-viterbi-3", {}};
  for (int k = 0; k < 49; ++k) want.entries.push_back({k % 2 ? "same" : "w" + std::to_string(k), "NOUN"});
  want.entries.push_back({"last", "VERB"});
  EXPECT_EQ(read(files[0]), NovelPool::serialise(want));
  EXPECT_EQ(files[0].filename().string().substr(0, 5), "pool_");
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
}

TEST(PoolFiles, CapAndRefusals) {
  platform::TempDir tmp("lattice-pool");
  const fs::path dir = tmp.path() / "pool";
  fs::create_directory(dir);
  // With the subdirectory these make 499 entries, so the first batch still fits as the 500th and
  // the second is refused.
  for (int k = 0; k < 498; ++k) std::ofstream(dir / ("x" + std::to_string(k)));
  fs::create_directory(dir / "subdir");  // entries of any kind count
  Lines msgs;
  NovelPool::submit(dir, submission(50), msgs.sink());
  EXPECT_EQ(files_in(dir).size(), 500u);
  EXPECT_TRUE(msgs.lines.empty());
  NovelPool::submit(dir, submission(50), msgs.sink());
  EXPECT_EQ(files_in(dir).size(), 500u);
  ASSERT_EQ(msgs.lines.size(), 1u);
  EXPECT_EQ(msgs.lines[0], "novel pool: 500 files at cap (500); discarding submission until reducer drains");

  const fs::path file = tmp.path() / "plain";
  std::ofstream(file) << "x";
  msgs.lines.clear();
  NovelPool::submit(file, submission(50), msgs.sink());
  ASSERT_EQ(msgs.lines.size(), 1u);
  EXPECT_EQ(msgs.lines[0], "novel pool: cannot create pool dir " + file.string() + ": File exists (os error 17)");
}

TEST(PoolFiles, NeverReplacesAFileNorFollowsALink) {
  platform::TempDir tmp("lattice-pool");
  const fs::path dir = tmp.path() / "pool";
  Lines msgs;
  // Two batches at the same instant: the second takes a fresh clock reading.
  std::vector<std::int64_t> clock = {1'000'000'000'000'000'000, 1'000'000'000'000'000'000, 1'000'000'000'000'000'001};
  std::size_t tick = 0;
  auto next = [&] { return clock[std::min(tick++, clock.size() - 1)]; };
  // The second batch reads the same instant as the first, finds that name in use and moves to the
  // reading one nanosecond later. Its name ends in 00000001, so it sorts after the first.
  NovelPool::submit(dir, submission(50, "a"), msgs.sink(), next);
  NovelPool::submit(dir, submission(50, "b"), msgs.sink(), next);
  auto files = files_in(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read(files[0]), NovelPool::serialise(submission(50, "a")));
  EXPECT_EQ(read(files[1]), NovelPool::serialise(submission(50, "b")));

  // A link planted under the name that a clock before the epoch always gives: it is neither
  // followed nor replaced, and the batch is dropped after a few readings.
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "untouched";
  const fs::path zero = dir / NovelPool::file_name(-5);
  fs::create_symlink(target, zero);
  // Each retry reads -5 again and meets the same link, so no attempt can succeed; one message
  // reports the whole failure.
  NovelPool::submit(dir, submission(50, "c"), msgs.sink(), [] { return std::int64_t{-5}; });
  ASSERT_EQ(msgs.lines.size(), 1u);
  EXPECT_EQ(msgs.lines[0], "novel pool: write " + zero.string() + " failed: File exists (os error 17)");
  EXPECT_EQ(read(target), "untouched");
  EXPECT_TRUE(platform::is_symlink(zero));
  // No temporary file is left behind by any of this.
  EXPECT_EQ(files_in(dir).size(), 3u);
}

TEST(PoolFiles, ConcurrentRecordersLoseNoEntry) {
  platform::TempDir tmp("lattice-pool");
  const fs::path dir = tmp.path() / "pool";
  Lines msgs;
  // submit runs on whichever recording thread filled the batch, so several may report at once, and
  // Lines has no lock of its own.
  std::mutex msgs_mu;
  NovelTokenCache cache("1.1.0", "other", "hmm-viterbi-3", [&](NovelSubmission s) {
    NovelPool::submit(dir, s, [&](std::string_view l) {
      std::lock_guard g(msgs_mu);
      msgs.lines.emplace_back(l);
    });
  });
  // The total is a multiple of the batch size, so no partial batch stays behind in the cache and
  // every word must be on disk.
  constexpr int kThreads = 8, kEach = 250;  // 2,000 words: 40 files
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int k = 0; k < kEach; ++k) cache.record("t" + std::to_string(t) + "_" + std::to_string(k), WordClass::Other);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(msgs.lines.empty());
  std::set<std::string> seen;
  for (const auto& f : files_in(dir)) {
    auto doc = read(f);
    for (std::size_t at = doc.find("\"token\": \""); at != std::string::npos; at = doc.find("\"token\": \"", at + 1)) {
      // The search text is 10 characters long, so this is the first character of the word. The
      // recorded words contain no quotes, so the next quote ends them.
      auto start = at + 10;
      seen.insert(doc.substr(start, doc.find('"', start) - start));
    }
  }
  EXPECT_EQ(files_in(dir).size(), 40u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(PoolPaths, FromTheEnvironment) {
  // An empty or non-UTF-8 variable counts as unset and the next source is tried; XDG_DATA_HOME
  // wins over LOCALAPPDATA, and with nothing usable the path is relative. `active` is true only
  // when LATTICE_POOL_DIR itself supplies the path.
  struct Case {
    const char* name;
    platform::EnvSnapshot env;
    fs::path pool, override_file;
    bool active;
  } cases[] = {
      {"pool dir set", {{"LATTICE_POOL_DIR", "/srv/lat/pool"}}, "/srv/lat/pool", "/srv/lat/WordClassTable.json", true},
      {"pool dir with a trailing separator", {{"LATTICE_POOL_DIR", "/srv/lat/pool/"}}, "/srv/lat/pool/", "/srv/lat/WordClassTable.json", true},
      {"single relative name", {{"LATTICE_POOL_DIR", "pool"}}, "pool", "WordClassTable.json", true},
      {"root", {{"LATTICE_POOL_DIR", "/"}}, "/", "/WordClassTable.json", true},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/l"}}, "/x/tolvane/lattice/pool", "/x/tolvane/lattice/WordClassTable.json", false},
      {"empty XDG, LOCALAPPDATA", {{"XDG_DATA_HOME", ""}, {"LOCALAPPDATA", "/l"}, {"LATTICE_POOL_DIR", ""}},
       "/l/tolvane/lattice/pool", "/l/tolvane/lattice/WordClassTable.json", false},
      {"USERPROFILE", {{"USERPROFILE", "/u"}}, "/u/AppData/Local/tolvane/lattice/pool", "/u/AppData/Local/tolvane/lattice/WordClassTable.json", false},
      {"not UTF-8 counts as unset", {{"LATTICE_POOL_DIR", "/p\xFF"}, {"XDG_DATA_HOME", "/x"}}, "/x/tolvane/lattice/pool", "/x/tolvane/lattice/WordClassTable.json", false},
      {"nothing usable", {}, "./tolvane/lattice/pool", "./tolvane/lattice/WordClassTable.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool_dir(&c.env), c.pool) << c.name;
    // The override file lies beside the pool, not inside it, and a trailing separator on the pool
    // path does not change that.
    EXPECT_EQ(word_class_override_path(&c.env), c.override_file) << c.name;
    EXPECT_EQ(pool_configured(&c.env), c.active) << c.name;
  }
}

}  // namespace
