#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "fixtures.hpp"
#include "graph/communities.hpp"

namespace tolv_mgr {
namespace {

using test::bridge;
using test::community;
using test::ranked_communities;

TEST(ProjectCommunities, NinetyFiveOrFewerFoldNothing) {
  auto input = ranked_communities(95);
  auto p = project_communities(input, {});
  EXPECT_EQ(p.communities, input);
  EXPECT_TRUE(p.folds.empty());
  EXPECT_TRUE(p.bridges.empty());
  EXPECT_EQ(p.other.id, -2);
  EXPECT_EQ(p.other.label, "Dededi Fields");
  EXPECT_EQ(p.other.stable_key, "__other__");
  EXPECT_EQ(p.other.code, std::nullopt);
  EXPECT_EQ(p.other.size, 0);
  EXPECT_EQ(p.other.fold_count, 0);
  EXPECT_EQ(p.other.representative_ids, std::vector<std::string>{});
  EXPECT_EQ(p.other.classification_purity, std::nullopt);
  for (const auto& v : {p.other.x, p.other.y, p.other.z}) {
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 0.0);
    EXPECT_TRUE(std::signbit(*v)) << "an empty tail sits at -0.0";
  }
}

TEST(ProjectCommunities, NinetySevenKeepNinetyFive) {
  auto input = ranked_communities(97);
  input[95].representative_ids = std::vector<std::string>{"r1", "r2"};
  input[96].representative_ids = std::vector<std::string>{"r2", "r3"};
  input[95].code = "510";
  auto p = project_communities(input, {});
  ASSERT_EQ(p.communities.size(), 95u);
  EXPECT_EQ(p.communities.front().stable_key, "c000");
  EXPECT_EQ(p.communities.back().stable_key, "c094");
  // Tail of two: sizes 905 and 904, two slices at most.
  ASSERT_EQ(p.folds.size(), 2u);
  EXPECT_EQ(p.other.fold_count, 2);
  EXPECT_EQ(p.other.size, 905 + 904);
  EXPECT_EQ(p.other.representative_ids, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(p.folds[0].stable_key, "__other__:slice:0");
  EXPECT_EQ(p.folds[0].label, "Dededi Field 1");
  EXPECT_EQ(p.folds[0].community_key, "__other__");
  EXPECT_EQ(p.folds[0].code, "510");
  EXPECT_EQ(p.folds[1].stable_key, "__other__:slice:1");
  EXPECT_EQ(p.folds[1].label, "Dededi Field 2");
  EXPECT_EQ(p.folds[1].code, std::nullopt);
  EXPECT_EQ(p.slice_by_community_key.at("c095"), "__other__:slice:0");
  EXPECT_EQ(p.slice_by_community_id.at(96), "__other__:slice:1");
  EXPECT_FALSE(p.slice_by_community_key.contains("c094"));
  // Positions: x 95 and 96 weighted by 905 and 904.
  EXPECT_DOUBLE_EQ(*p.other.x, (905.0 * 95 + 904.0 * 96) / (905 + 904));
}

TEST(ProjectCommunities, EqualSizesOrderByStableKey) {
  std::vector<GraphCommunityPayload> input;
  for (int i = 0; i < 97; ++i) input.push_back(community(i, 5, "k" + std::to_string(100 + i)));
  input[3].stable_key.reset();  // absent counts as "", the smallest key
  auto p = project_communities(input, {});
  EXPECT_EQ(p.communities[0].id, 3);
  EXPECT_EQ(p.communities[1].stable_key, "k100");
  EXPECT_EQ(p.slice_by_community_key.count("k195") + p.slice_by_community_key.count("k196"), 2u);
}

TEST(ProjectCommunities, SixtyFourSlicesOfEqualRuns) {
  auto input = ranked_communities(95);
  for (int i = 0; i < 128; ++i) input.push_back(community(1000 + i, 1, "t" + std::to_string(1000 + i), i));
  auto p = project_communities(input, {});
  ASSERT_EQ(p.folds.size(), 64u);
  std::map<std::string, int> members;
  for (const auto& [key, slice] : p.slice_by_community_key) ++members[slice];
  for (const auto& [slice, n] : members) EXPECT_EQ(n, 2) << slice;
  EXPECT_EQ(p.folds[63].stable_key, "__other__:slice:63");
  EXPECT_EQ(p.folds[63].label, "Dededi Field 64");
}

TEST(ProjectCommunities, HeavyFirstMemberFillsSliceZeroAlone) {
  auto input = ranked_communities(95);
  for (auto& c : input) c.size = 20000;
  input.push_back(community(500, 10000, "heavy", -5.0));
  for (int i = 0; i < 99; ++i) input.push_back(community(600 + i, 1, "light" + std::to_string(i), i));
  auto p = project_communities(input, {});
  ASSERT_EQ(p.folds.size(), 2u);
  EXPECT_EQ(p.folds[0].stable_key, "__other__:slice:0");
  EXPECT_EQ(p.folds[0].label, "Dededi Field 1");
  EXPECT_EQ(p.folds[0].size, 10000);
  EXPECT_EQ(p.folds[1].stable_key, "__other__:slice:63");
  EXPECT_EQ(p.folds[1].label, "Dededi Field 64");
  EXPECT_EQ(p.folds[1].size, 99);
  EXPECT_EQ(p.other.fold_count, 2);
}

TEST(ProjectCommunities, NonPositiveSizesWeighOneButSumUnchanged) {
  auto input = ranked_communities(95);
  input.push_back(community(200, 0, "zero", 0.0));
  input.push_back(community(201, -7, "neg", 3.0));
  auto p = project_communities(input, {});
  EXPECT_EQ(p.other.size, -7);
  EXPECT_DOUBLE_EQ(*p.other.x, 1.5);  // weights 1 and 1
}

TEST(ProjectCommunities, SpatialTiesAndBadCoordinates) {
  auto input = ranked_communities(95);
  for (auto& c : input) c.size = 100;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tail members, all size 1: "b" and no-key id 7 share x and y; nan and absent x count as 0.
  input.push_back(community(7, 1, std::nullopt, 1.0, 1.0));
  input.push_back(community(8, 1, "b", 1.0, 1.0));
  input.push_back(community(9, 1, "nanx", nan, 0.0));
  input.push_back(community(10, 1, "nox", std::nullopt, -1.0));
  auto p = project_communities(input, {});
  // Spatial order: nox (0,-1), nanx (0,0), b (1,1), community:7 (1,1); four slices of one.
  EXPECT_EQ(p.slice_by_community_key.at("nox"), "__other__:slice:0");
  EXPECT_EQ(p.slice_by_community_key.at("nanx"), "__other__:slice:1");
  EXPECT_EQ(p.slice_by_community_key.at("b"), "__other__:slice:2");
  EXPECT_EQ(p.slice_by_community_key.at("community:7"), "__other__:slice:3");
  EXPECT_EQ(p.folds[1].x, 0.0);
}

TEST(ProjectCommunities, CodeTallyAndRepresentativeCap) {
  auto input = ranked_communities(95);
  for (auto& c : input) c.size = 1000;
  // A tail of two slices would split these; keep all in one slice with a tail of one... instead
  // put three members in one slice: 64+ members is not needed, use equal x for one run.
  GraphCommunityPayload a = community(300, 3, "ta", 0.0), b = community(301, 3, "tb", 0.0);
  a.code = "510";
  b.code = "006.6";
  a.representative_ids = std::vector<std::string>{"1", "2", "3", "4", "5"};
  b.representative_ids = std::vector<std::string>{"5", "6", "7", "8", "9", "10"};
  input.push_back(a);
  input.push_back(b);
  auto p = project_communities(input, {});
  // Two members, weights 3 and 3: slice 0 gets "ta" (c=0), slice 1 gets "tb" (c*2/6 = 1).
  ASSERT_EQ(p.folds.size(), 2u);
  EXPECT_EQ(p.other.representative_ids,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

  // One slice holding both: a single-member-per-slice layout is avoided with a heavy leader.
  input.pop_back();
  input.pop_back();
  a.size = 1;
  b.size = 1;
  a.code = "510";
  b.code = "006.6";
  GraphCommunityPayload c = community(302, 1, "tc", 0.0);
  c.code = "510";
  input.push_back(community(303, 100, "lead", -1.0));
  input.push_back(a);
  input.push_back(b);
  input.push_back(c);
  // Kept: 95 of size 1000; tail: lead(100), ta, tb, tc (1 each). v = 4, W = 103.
  // lead -> 0; then c = 100: 100*4/103 = 3 for ta, tb, tc.
  auto q = project_communities(input, {});
  ASSERT_EQ(q.folds.size(), 2u);
  EXPECT_EQ(q.folds[1].stable_key, "__other__:slice:3");
  EXPECT_EQ(q.folds[1].code, "510");  // tally 2 against 1
  EXPECT_EQ(q.folds[1].representative_ids,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

  // Equal tallies: the byte-wise smaller code wins.
  input.back().code.reset();
  auto r = project_communities(input, {});
  EXPECT_EQ(r.folds[1].code, "006.6");
}

TEST(ProjectCommunities, SliceBridges) {
  auto input = ranked_communities(95);
  for (auto& c : input) c.size = 1000;
  for (int i = 0; i < 12; ++i) input.push_back(community(400 + i, 1, "s" + std::to_string(i), i));
  // Twelve tail members, one per slice: s0 in slice 0 ... s11 in slice 11.
  std::vector<GraphBridgePayload> bridges{
      bridge("community", "s2", "s10", "tunnel", 1.0, 2),
      bridge("community", "s10", "s2", "tunnel", 0.5, 3),  // reverse direction sums in
      bridge("community", "s2", "s10", "kgFact", 4.0, 1),
      bridge("fold", "s1", "s3", "tunnel", 1.0, 1),         // wrong level
      bridge("community", "c000", "s1", "tunnel", 1.0, 1), // kept to folded
      bridge("community", "s4", "s4", "tunnel", 1.0, 1),    // same slice
      bridge("community", "s4", "nowhere", "tunnel", 1.0, 1),
      bridge("community", "s5", "s6", "tunnel", 1.0, INT64_MAX),
      bridge("community", "s6", "s5", "tunnel", 1.0, 5),    // saturates instead of wrapping
  };
  auto p = project_communities(input, bridges);
  ASSERT_EQ(p.bridges.size(), 3u);
  // "slice:10" sorts before "slice:2" as text.
  EXPECT_EQ(p.bridges[0], bridge("fold", "__other__:slice:10", "__other__:slice:2", "kgFact", 4.0, 1));
  EXPECT_EQ(p.bridges[1], bridge("fold", "__other__:slice:10", "__other__:slice:2", "tunnel", 1.5, 5));
  EXPECT_EQ(p.bridges[2], bridge("fold", "__other__:slice:5", "__other__:slice:6", "tunnel", 2.0, INT64_MAX));
}

TEST(ProjectCommunities, HugeSizesDoNotOverflow) {
  auto input = ranked_communities(95);
  for (auto& c : input) c.size = INT64_MAX;
  for (int i = 0; i < 70; ++i) input.push_back(community(700 + i, INT64_MAX - i, "h" + std::to_string(i), i));
  auto p = project_communities(input, {});
  EXPECT_EQ(p.other.size, INT64_MAX);
  // Equal-ish weights: the 70 members spread over the 64 slice numbers in order.
  EXPECT_EQ(p.folds.size(), 64u);
  EXPECT_EQ(p.folds.front().stable_key, "__other__:slice:0");
  EXPECT_EQ(p.folds.back().stable_key, "__other__:slice:63");
  for (const auto& f : p.folds) EXPECT_GT(f.size, 0) << f.stable_key;
  EXPECT_TRUE(std::isfinite(*p.other.x));
}

}  // namespace
}  // namespace tolv_mgr
