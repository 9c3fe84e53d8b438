// Snapshots are written by another process. Whatever they hold, every level of the build must
// answer with a payload that writes as JSON: no crash, no overflow, no sanitizer report.
#include <gtest/gtest.h>

#include <string>

#include "fake_source.hpp"
#include "graph/builder.hpp"

namespace tolv_mgr {
namespace {

// Builds a snapshot with 130 communities and 130 bridges, more than the 96 community rows the
// estate level gives. Both arguments are spliced in as raw number text; `size` must come without a
// sign, because half the entries put a minus in front. The nodes repeat the id "a" and include an
// empty id, and the edge times hold a second 60.5 and the year 0000.
std::string many_communities(const std::string& size, const std::string& edge_count) {
  std::string s = R"({"topologyVersion":3,"nodes":[{"id":"a","communityKey":"c99","communityId":98},)"
                  R"({"id":"a","foldKey":"__other__:slice:0"},{"id":"","communityKey":""}],)"
                  R"("edges":[{"source":"a","target":"a"},{"source":"a","target":"","createdTs":"9999-12-31T23:59:60.5Z",)"
                  R"("tombstonedTs":"0000-01-01T00:00:00Z"}],"communities":[)";
  for (int i = 0; i < 130; ++i) {
    if (i) s += ',';
    // Every third id is the same large negative number, so ids repeat. Odd entries take the size
    // as given and even ones its negative. Entry 5 carries the catch-all's own key, so a stored
    // key collides with the one the build uses.
    s += R"({"id":)" + std::to_string(i % 3 == 0 ? -9223372036854775807LL : i) + R"(,"size":)" +
         (i % 2 ? size : "-" + size) + R"(,"stableKey":")" + (i == 5 ? "__other__" : "c" + std::to_string(i)) +
         R"(","x":1e308,"y":-1e308,"z":5e-324,"dominantUdcCode":"5)" + std::to_string(i % 3) +
         R"(","representativeIds":["a","b","a"]})";
  }
  s += R"(],"bridges":[)";
  for (int i = 0; i < 130; ++i) {
    if (i) s += ',';
    // 37 and 130 share no factor, so each number from 0 to 129 is a target exactly once; entries 0
    // and 65 point at themselves. The key c5 matches no community, as entry 5 has another key. The
    // weight is the largest double, so adding two of them gives infinity.
    s += R"({"level":")" + std::string(i % 7 ? "community" : "fold") + R"(","sourceKey":"c)" + std::to_string(i) +
         R"(","targetKey":"c)" + std::to_string((i * 37) % 130) + R"(","edgeType":"t","weight":1.7976931348623157e308,"edgeCount":)" +
         edge_count + "}";
  }
  return s + "]}";
}

TEST(HostileSnapshot, EveryLevelStillAnswers) {
  const std::string texts[] = {
      many_communities("9223372036854775807", "9223372036854775807"),
      many_communities("9223372036854775807", "-9223372036854775808"),
      many_communities("1", "0"),
      R"({"topologyVersion":9223372036854775807,"coordinateFrameVersion":-9223372036854775808,)"
      R"("nodes":[{"id":"x","x":1,"y":1,"z":1e308,"centrality":-1e308,"udcCode":""}],)"
      R"("folds":[{"stableKey":"__other__:slice:0","communityKey":"__other__","size":-9223372036854775808,"x":0,"y":0,"z":0}]})",
      R"({"topologyVersion":3,"communities":[],"folds":[],"bridges":[],"nodes":[],"edges":[{"source":"","target":""}]})",
  };
  // The focus values cover stored keys, the catch-all, numbered slices of it and a slice prefix
  // with no number after it.
  const struct {
    const char* level;
    const char* focus;
  } asks[] = {{"full", nullptr},    {"estate", nullptr},          {"local", "c99"},
              {"local", "__other__:slice:0"}, {"local", "__other__:slice:"}, {"community", "__other__"},
              {"community", "c1"},  {"community", "__other__:slice:1"}, {"local", "__other__"}};
  for (const auto& text : texts) {
    test::FakeSource source;
    source.snapshots[""] = text;
    source.events = {{"d", "a"}, {"d", ""}, {"d", "x"}};
    // Times of 1e300 seconds in both directions lie far outside any calendar date.
    source.samples["d"] = {test::sample("community.assignment", 1e300, -1e300, "e"),
                           test::sample("anomaly.flag", -1e300, 1e300)};
    // One cache serves all the asks of a text, so later levels run with whatever earlier ones left
    // in it. Each text starts with a new one.
    GraphCache cache;
    for (const auto& ask : asks) {
      GraphRequest req{1e300, std::nullopt, std::string(ask.level),
                       ask.focus ? std::optional<std::string>(ask.focus) : std::nullopt};
      auto payload = build_graph_payload(&source, cache, req);
      ASSERT_TRUE(payload.has_value()) << ask.level;
      EXPECT_FALSE(payload->structure_pending) << text.substr(0, 60) << " " << ask.level;
      auto json = payload->to_json();
      ASSERT_TRUE(json.has_value());
      EXPECT_FALSE(json->empty());
    }
  }
}

TEST(HostileSnapshot, SaturatedSumsInTheCatchAll) {
  test::FakeSource source;
  source.snapshots[""] = many_communities("9223372036854775807", "9223372036854775807");
  GraphCache cache;
  auto p = build_graph_payload(&source, cache, GraphRequest{0, std::nullopt, std::string("estate"), std::nullopt});
  ASSERT_TRUE(p.has_value());
  // The 130 stored communities come out as 96 rows, with the catch-all last.
  ASSERT_EQ(p->communities.size(), 96u);
  const auto& other = p->communities.back();
  EXPECT_EQ(other.stable_key, "__other__");
  // Half the tail is +max, half -max: the partial sums saturate at +max and come back down.
  EXPECT_LE(other.size, INT64_MAX);
  // Each bridge in the text counts the int64 maximum, so a plain sum of two would overflow. A
  // count that is not negative shows that the sum was held at the limit.
  for (const auto& b : p->bridges) EXPECT_GE(b.edge_count, 0) << b.source_key << " " << b.target_key;
}

}  // namespace
}  // namespace tolv_mgr
