/*
 * Runs a Facility over the small fixture documents and checks its answers, its replies when a
 * document is broken, the override of the word-class table, and what it leaves on disk. World
 * supplies the documents, a temporary directory and an environment snapshot, so each test states
 * its own settings. The first accessor builds the tables and installs the override, which is why
 * several tests look at state both before and after that call. table_builds() shows that later
 * calls, or a second thread, reuse the first build, even when it failed.
 */
#include <gtest/gtest.h>

#include <platform/files.hpp>
#include <platform/temp_dir.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RazozuzAre/facility.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;
namespace fs = std::filesystem;

// A facility over the fixture documents with its pool under a temporary directory: the pool
// directory is <tmp>/lat/pool and the override file <tmp>/lat/WordClassTable.json.
struct World {
  platform::TempDir tmp{"lattice-facility"};
  lattice_test::FixtureDocuments docs;
  std::vector<std::string> messages;
  fs::path lat() const { return tmp.path() / "lat"; }
  fs::path pool() const { return lat() / "pool"; }
  fs::path override_file() const { return lat() / "WordClassTable.json"; }
  Facility::Options options() {
    Facility::Options o;
    o.env = platform::EnvSnapshot{{"LATTICE_POOL_DIR", pool().string()}};
    // The callback captures this, so the World must stay in place and outlive a Facility made from
    // these options.
    o.pool_messages = [this](std::string_view l) { messages.emplace_back(l); };
    return o;
  }
  void write_override(const std::string& text) {
    fs::create_directories(lat());
    std::ofstream(override_file(), std::ios::binary) << text;
  }
};

TEST(Facility, UnavailableAnswersAndNoSideEffects) {
  World w;
  w.write_override(lattice_test::word_classes_json());
  // Pointers to members let one loop break each of these five documents in turn. The model has its
  // own check below, because it is binary and is guarded by a digest rather than by JSON syntax.
  for (auto broken : {&lattice_test::FixtureDocuments::lexicon, &lattice_test::FixtureDocuments::frame,
                      &lattice_test::FixtureDocuments::signatures, &lattice_test::FixtureDocuments::metadata,
                      &lattice_test::FixtureDocuments::word_classes}) {
    // A fresh copy for each case leaves w.docs intact, so exactly one document is broken at a
    // time. The copy is edited before view() is called and outlives the Facility that reads it.
    auto docs = w.docs;
    (docs.*broken).pop_back();  // cut the closing brace: the document does not read
    Facility f(docs.view(), w.options());
    // The second round repeats every question after the build has failed. The count of 1 below
    // proves that the failure is remembered and not retried on each call.
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(f.fdc_available());
      EXPECT_EQ(f.fdc_data_version(), "0.0.0-unavailable");
      EXPECT_EQ(f.fdc_label("000"), std::nullopt);
      EXPECT_EQ(f.classify("computers and libraries"), std::nullopt);
      EXPECT_EQ(f.fdc_ancestors("516"), std::vector<std::string>{});
    }
    // The QID graph does not depend on the tables.
    EXPECT_EQ(f.qid_closure("Q1"), (std::vector<std::string>{"Q2", "Q3"}));
    EXPECT_EQ(f.table_builds(), 1u);
    EXPECT_EQ(f.novel_cache(), nullptr);
  }
  // A refused semantic model is as unavailable as a broken document.
  auto docs = w.docs;
  // Flipping the lowest bit turns the last weight from 10 into 11. The layout stays valid, but the
  // metadata still carries the digest of the original bytes, so the two no longer agree.
  docs.model.back() ^= 1;
  Facility f(docs.view(), w.options());
  EXPECT_FALSE(f.fdc_available());
  EXPECT_FALSE(fs::exists(w.pool()));
  EXPECT_TRUE(w.messages.empty());
  // Nothing compiled in at all.
  Facility empty(Documents{}, w.options());
  EXPECT_FALSE(empty.fdc_available());
  EXPECT_EQ(empty.qid_closure("Q1"), std::vector<std::string>{});
}

TEST(Facility, AvailableAnswers) {
  World w;
  Facility f(w.docs.view(), w.options());
  EXPECT_TRUE(f.fdc_available());
  EXPECT_EQ(f.fdc_data_version(), "2.0.0");
  // A label needs the exact code: the empty text, "6.6" without its leading zeros, " 006" with a
  // leading blank and the absent "991" all give nothing.
  const std::pair<const char*, std::optional<std::string>> labels[] = {
      {"000", "General works, books and libraries, information sciences"},
      {"005", "Computer programming"}, {"006.6", "Computer graphics"},
      {"", std::nullopt}, {"6.6", std::nullopt}, {" 006", std::nullopt}, {"991", std::nullopt},
  };
  for (const auto& [code, want] : labels) EXPECT_EQ(f.fdc_label(code), want) << code;
  EXPECT_EQ(f.fdc_ancestors("516"), (std::vector<std::string>{"000", "500", "510"}));
  // Neither "991.1" nor its parents "990" and "991" are in the fixture frame, so ancestors come
  // from the shape of the code and not from a look-up.
  EXPECT_EQ(f.fdc_ancestors("991.1"), (std::vector<std::string>{"000", "900", "990", "991"}));
  EXPECT_EQ(f.classify(" \n "), std::nullopt);
  EXPECT_EQ(f.classify("geometry triangle"), "516");  // the evidence is dropped
  EXPECT_EQ(f.classify("```rust\nfn main() {}\n```"), "005");
  EXPECT_EQ(f.table_builds(), 1u);
}

TEST(Facility, TwoThreadsOnAFreshFacilityBuildOnce) {
  World w;
  Facility f(w.docs.view(), w.options());
  bool a = false, b = false;
  // Each thread writes its own bool, and both are read only after the joins, so the only state the
  // threads share is inside the Facility.
  std::thread t1([&] { a = f.fdc_available(); });
  std::thread t2([&] { b = f.fdc_available(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(f.table_builds(), 1u);
}

TEST(Facility, OverrideFile) {
  // The array form gives the values by position: table version, minimum OS version, snapshot date,
  // nouns, verbs.
  const std::string valid_array = R"(["9.9.9","17.0","2026-07-04",[],["zap"]])";
  // A refused file must leave the compiled table in force without making the facility unavailable.
  // A plain blocking open of the FIFO would hang, since nothing writes to it. The oversized file
  // is the valid array followed by 4,194,304 blanks, which JSON permits, so size alone is the
  // reason to refuse it.
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool overridden;
  } cases[] = {
      {"missing", [](World&) {}, false},
      {"malformed", [](World& w) { w.write_override("{not json"); }, false},
      {"byte-order mark", [&](World& w) { w.write_override("\xEF\xBB\xBF" + valid_array); }, false},
      {"without snapshot_date", [](World& w) { w.write_override(R"({"table_version":"9","min_os_version":"1","nouns":[],"verbs":["zap"]})"); }, false},
      {"a FIFO", [](World& w) { fs::create_directories(w.lat()); ::mkfifo(w.override_file().c_str(), 0600); }, false},
      {"larger than 4 MiB", [&](World& w) { w.write_override(valid_array + std::string(4u << 20, ' ')); }, false},
      {"array form with empty nouns", [&](World& w) { w.write_override(valid_array); }, true},
  };
  for (const auto& c : cases) {
    World w;
    c.setup(w);
    Facility f(w.docs.view(), w.options());
    auto before = f.global_table();  // taken before the install that the first accessor runs
    ASSERT_TRUE(f.fdc_available()) << c.name;
    // The handle in before is queried again after this install, which shows that a table already
    // handed out keeps its old answers.
    auto after = f.global_table();
    PlainWordClassContext ctx;
    EXPECT_EQ(before->class_of("assembly", ctx), WordClass::Noun) << c.name;
    EXPECT_EQ(before->class_of("compile", ctx), WordClass::Verb) << c.name;
    if (c.overridden) {
      // Empty nouns: a compiled noun goes to the tagger ("-ly": OTHER); the lists are replaced.
      EXPECT_EQ(after->class_of("assembly", ctx), WordClass::Other) << c.name;
      EXPECT_EQ(after->class_of("zap", ctx), WordClass::Verb) << c.name;
      EXPECT_EQ(after->class_of("compile", ctx), WordClass::Noun) << c.name;
    } else {
      EXPECT_EQ(after->class_of("assembly", ctx), WordClass::Noun) << c.name;
      EXPECT_EQ(after->class_of("compile", ctx), WordClass::Verb) << c.name;
    }
  }
}

TEST(Facility, UnknownWordsReachThePoolWithTheCompiledTableVersion) {
  World w;
  // The override's version "9.9.9" differs from the compiled "1.1.0", so the pool file shows which
  // of the two was recorded.
  w.write_override(R"(["9.9.9","17.0","2026-07-04",["dinner"],["run"]])");
  Facility f(w.docs.view(), w.options());
  EXPECT_EQ(f.classify("alpha"), "000");  // the first classification builds everything
  std::string text;
  // Adds 49 words but only seven spellings, since k % 7 + 1 gives one to seven x's: "zqx" to
  // "zqxxxxxxx", seven times each. Together with "alpha" that makes 50 words classified.
  for (int k = 1; k < 50; ++k) text += "zq" + std::string(static_cast<std::size_t>(k % 7 + 1), 'x') + " ";
  f.classify(text);
  ASSERT_TRUE(fs::exists(w.pool()));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(w.pool())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto content = *platform::read_file(files[0]);
  EXPECT_NE(content.find("\"table_version\": \"1.1.0\""), std::string::npos);
  EXPECT_NE(content.find("\"token\": \"alpha\""), std::string::npos);
  EXPECT_TRUE(w.messages.empty());
}

TEST(Facility, WithoutPoolSettingNothingIsWritten) {
  World w;
  Facility::Options o;
  // Only the general data directory is set, and it points at the empty temporary directory, so a
  // pool created there by default would be seen by the last check.
  o.env = platform::EnvSnapshot{{"XDG_DATA_HOME", w.tmp.path().string()}};
  Facility f(w.docs.view(), o);
  std::string text;
  for (int k = 0; k < 120; ++k) text += "zq" + std::to_string(k) + "x ";
  // Maps 0 to a, 1 to b and so on, so "zq12x" becomes "zqbcx". The mapping is one-to-one, so the
  // 120 words stay distinct while holding letters only.
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = static_cast<char>('a' + (c - '0'));
  }
  f.classify(text);
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));
}

}  // namespace
