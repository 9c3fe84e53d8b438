/*
 * Checks the two hierarchies: the tree that is read out of a classification code's digits, and the
 * QID class graph whose transitive parents QidClosure collects and remembers. Tables of worked
 * cases come first. The code shortcuts main_class and division_under are then compared with slower
 * reference versions built on ancestors(), over many random strings. The closure tests also watch
 * memo_size(), so that the memo stays bounded and concurrent calls settle on one entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RazozuzAre/fdc_code.hpp"
#include "RazozuzAre/qid_closure.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;
using Codes = std::vector<std::string>;

// Each step up clears the last non-zero digit, 516 to 510 to 500 to 000, while a fraction goes in
// one step, 612.81 to 612. ancestors() lists that path from the root down, without the code
// itself. ".5" has an empty parent, which is not the same as having none.
TEST(FdcCode, ParentsAndAncestors) {
  const std::pair<const char*, std::optional<std::string>> parents[] = {
      {"516", "510"}, {"510", "500"}, {"500", "000"}, {"000", std::nullopt}, {"006", "000"}, {"006.6", "006"},
      {"612.81", "612"}, {".5", ""}, {"5", std::nullopt}, {"abc", std::nullopt}, {"5a6", std::nullopt},
  };
  for (const auto& [code, want] : parents) EXPECT_EQ(fdc_code::parents(code), want) << code;
  const std::pair<const char*, Codes> ancestors[] = {
      {"516", {"000", "500", "510"}}, {"006.6", {"000", "006"}}, {"612.81", {"000", "600", "610", "612"}},
      {"991.1", {"000", "900", "990", "991"}}, {"000", {}}, {"abc", {}},
  };
  for (const auto& [code, want] : ancestors) EXPECT_EQ(fdc_code::ancestors(code), want) << code;
}

TEST(FdcCode, SortKeyMainClassDivision) {
  // The key is the number formed by all digits, other characters being skipped: "006.6" reads as
  // 0066, hence 66. The largest 64-bit value still fits; one more overflows and gives 0, as does a
  // text without digits.
  const std::pair<const char*, std::uint64_t> keys[] = {
      {"Q5", 5}, {"Q10", 10}, {"", 0}, {"Q", 0}, {"006.6", 66}, {"Q18446744073709551616", 0},
      {"Q18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [id, want] : keys) EXPECT_EQ(fdc_code::sort_key(id), want) << id;
  EXPECT_TRUE(qid_order_less("Q5", "Q10"));
  EXPECT_TRUE(qid_order_less("Q05", "Q5x"));  // equal keys: bytes decide

  const std::pair<const char*, const char*> mains[] = {
      {"621.3", "600"}, {"620", "600"}, {"006.6", "000"}, {"005", "000"}, {"700", "700"},
      {"363.7386", "300"}, {"999", "900"}, {"not a code", "000"},
  };
  for (const auto& [code, want] : mains) EXPECT_EQ(fdc_code::main_class(code), want) << code;
  // The answer is the step just below main on the path to the code: 621.3 goes 000, 600, 620, 621,
  // so under 600 it is 620. There is none when the code is main itself or when main is not on the
  // path.
  struct Div {
    const char* code;
    const char* main;
    std::optional<std::string> want;
  } divs[] = {
      {"621.3", "600", "620"}, {"620", "600", "620"}, {"600", "600", std::nullopt},
      {"006.6", "000", "006"}, {"005", "000", "005"}, {"510", "600", std::nullopt},
  };
  for (const auto& d : divs) EXPECT_EQ(fdc_code::division_under(d.code, d.main), d.want) << d.code;
}

QidClosure fixture_closure() { return QidClosure(*read_document<GraphFile>(lattice_test::graph_json())); }

TEST(QidClosure, Graphs) {
  auto closure = fixture_closure();
  const std::pair<const char*, Codes> cases[] = {
      {"Q1", {"Q2", "Q3"}},          // diamond: Q1 -> Q2 -> Q3 and Q1 -> Q3
      {"Q7", {"Q8"}},                // self-loop
      {"Q20", {"Q21"}}, {"Q21", {"Q20"}},  // two-cycle
      {"Q100", {"Q5", "Q9", "Q10"}},  // numeric order
      {"Q3", {}},                    // empty parent list
      {"Q404", {}},                  // unknown
      {"", {}},
  };
  // The second round asks for QIDs already remembered. Six of the cases are keys of the graph,
  // among them Q3 with its empty result, which gives the memo size of 6.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [qid, want] : cases) EXPECT_EQ(closure.closure(qid), want) << qid << " round " << round;
  }
  // Only keys of the graph are remembered: unknown QIDs and the empty text never grow the memo.
  EXPECT_EQ(closure.memo_size(), 6u);
  for (int k = 0; k < 100; ++k) closure.closure("Q9999" + std::to_string(k));
  EXPECT_EQ(closure.memo_size(), 6u);
}

TEST(QidClosure, NoGraphGivesEmptyAndRemembersNothing) {
  QidClosure none(std::nullopt);
  EXPECT_EQ(none.closure("Q1"), Codes{});
  EXPECT_EQ(none.memo_size(), 0u);
}

TEST(QidClosure, ManyThreadsOnOneNewQid) {
  auto closure = fixture_closure();
  std::vector<Codes> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // Each thread writes its own element of a vector that is not resized, so the closure is the
    // only shared object under test.
    threads.emplace_back([&, t] { got[t] = closure.closure("Q100"); });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, (Codes{"Q5", "Q9", "Q10"}));
  EXPECT_EQ(closure.memo_size(), 1u);
}

}  // namespace

namespace {

// main_class and division_under as the ancestor path defines them, for any string.
std::string reference_main_class(const std::string& code) {
  if (fdc_code::is_main_class_shaped(code)) return code;
  auto path = fdc_code::ancestors(code);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (fdc_code::is_main_class_shaped(*it)) return *it;
  }
  return "000";
}

std::optional<std::string> reference_division(const std::string& code, const std::string& main) {
  auto path = fdc_code::ancestors(code);
  // ancestors() leaves out the code itself, yet the code may be the division, as with 620 under
  // 600.
  path.push_back(code);
  auto it = std::find(path.begin(), path.end(), main);
  if (it == path.end() || it + 1 == path.end()) return std::nullopt;
  return *(it + 1);
}

TEST(FdcCode, ShortcutsAgreeWithTheAncestorPath) {
  // The fixed seed and plain remainders, instead of a library distribution, give the same strings
  // on every run and platform.
  std::mt19937 rng(5);
  // Of 16 characters four are zeros and two are points, so trailing zeros, fractions and malformed
  // codes all turn up often in strings of one to eight characters.
  const std::string alphabet = "0000123456789..a";
  for (int round = 0; round < 20000; ++round) {
    std::string code(1 + rng() % 8, '0');
    for (auto& ch : code) ch = alphabet[rng() % alphabet.size()];
    const std::string main = reference_main_class(code);
    ASSERT_EQ(fdc_code::main_class(code), main) << code;
    // Besides the true main class, this tries the root and a class made from the first character.
    // The last may be off the path, or no code at all, such as ".00".
    for (const std::string& m : {main, std::string("000"), std::string(1, code[0]) + "00"}) {
      ASSERT_EQ(fdc_code::division_under(code, m), reference_division(code, m)) << code << " under " << m;
    }
  }
}

}  // namespace
