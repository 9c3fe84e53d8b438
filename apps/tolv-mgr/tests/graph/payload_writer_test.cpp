/*
 * Compares the JSON text of a payload with literal expected text, which fixes key order, number
 * format and the treatment of absent values byte by byte. One helper unwraps the result of the
 * writer, and another cuts out the stretch between two neighbouring top-level keys, so a test can
 * check one field without spelling out the whole payload.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "graph/records.hpp"

namespace tolv_mgr {
namespace {

// Uses EXPECT because googletest's fatal ASSERT only works in functions that return void. After a
// failure it returns an empty string, so the caller's comparison goes on without touching a
// missing value.
std::string json_of(const GraphPayload& p) {
  auto out = p.to_json();
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

// The members of `json` from the key `key` up to the next top-level key of the payload.
std::string member(const std::string& json, const std::string& key, const std::string& next) {
  // The search takes the first hit at any depth, so `key` must not occur earlier inside a nested
  // object, and `next` must be the key that directly follows in the output. If `key` is absent,
  // the second search starts at npos and fails too, which yields "<missing>".
  auto from = json.find("\"" + key + "\":");
  auto to = json.find(",\"" + next + "\":", from);
  if (from == std::string::npos || to == std::string::npos) return "<missing>";
  return json.substr(from, to - from);
}

TEST(GraphPayloadWriter, EmptyPayloadHasAllThirtyKeysInByteOrder) {
  GraphPayload p;
  p.view_level = "full";
  p.estate = "all";
  p.snapshot_ts = "1970-01-01T00:00:00.000Z";
  // No key is dropped when its value is empty: lists become [], the tombstone map {} and unset
  // values null. Byte order puts codeIndex before codes, since 'I' is below 's'.
  EXPECT_EQ(json_of(p),
            R"({"activityIds":[],"activityKeys":[],"analytics":[],"anomaly":[],"bridges":[],"centrality":[],)"
            R"("codeIndex":[],"codes":[],"communities":[],"communityId":[],"coordinateFrameVersion":0,)"
            R"("createdTs":[],"edgeTimeOrigin":null,"edges":[],"estate":"all","focusKey":null,"folds":[],)"
            R"("generatedTs":null,"ids":[],"lodTruncated":false,"pending":[],"positionQ16":"",)"
            R"("representatives":[],"snapshotTs":"1970-01-01T00:00:00.000Z","structurePending":false,)"
            R"("tombstoned":{},"topologyVersion":2,"totalEdgeCount":0,"totalNodeCount":0,"viewLevel":"full"})");
}

TEST(GraphPayloadWriter, PackedEdgesHaveFourToSixElements) {
  GraphPayload p;
  // Times at the end of an edge are left out when unset, giving 4 elements with no times and 5
  // with only a start. An end without a start needs a null in the fifth place, so that it stays
  // sixth. The infinite weight is written as null, as JSON has no such number.
  p.edges = {
      PackedEdge{0, 1, 0.5, 0, std::nullopt, std::nullopt},
      PackedEdge{1, 0, 2.0, 3, 7, std::nullopt},
      PackedEdge{2, 3, 1.25, 1, std::nullopt, 9},
      PackedEdge{3, 2, std::numeric_limits<double>::infinity(), 2, -1, 4},
  };
  p.edge_time_origin = 1704067200;
  auto json = json_of(p);
  EXPECT_EQ(member(json, "edgeTimeOrigin", "edges"), R"("edgeTimeOrigin":1704067200)");
  EXPECT_EQ(member(json, "edges", "estate"), R"("edges":[[0,1,0.5,0],[1,0,2.0,3,7],[2,3,1.25,1,null,9],[3,2,null,2,-1,4]])");
}

TEST(GraphPayloadWriter, Communities) {
  GraphPayload p;
  // Shows the two ways an unset field is written: code and label appear as null, while the key,
  // place and other optional fields are left out altogether.
  p.communities.push_back(test::community(1, 0));
  GraphCommunityPayload full;
  full.id = -2;
  full.code = "006.6";
  full.label = "Dededi Fields";
  full.size = 12;
  full.stable_key = "__other__";
  // A nan that is set is written as null with its key kept, unlike an unset x. The next two lines
  // check that the sign of -0.0 survives and that 1e21 takes the exponent form.
  full.x = std::numeric_limits<double>::quiet_NaN();
  full.y = -0.0;
  full.z = 1e21;
  full.fold_count = 3;
  full.representative_ids = std::vector<std::string>{"a\nb", "é"};
  full.classification_purity = 0.5;
  p.communities.push_back(full);
  EXPECT_EQ(member(json_of(p), "communities", "communityId"),
            "\"communities\":[{\"code\":null,\"id\":1,\"label\":null,\"size\":0},"
            "{\"classificationPurity\":0.5,\"code\":\"006.6\",\"foldCount\":3,\"id\":-2,\"label\":\"Dededi Fields\","
            "\"representativeIds\":[\"a\\nb\",\"é\"],\"size\":12,\"stableKey\":\"__other__\",\"x\":null,\"y\":-0.0,"
            "\"z\":1e+21}]");
}

TEST(GraphPayloadWriter, FoldsBridgesAnalyticsAndNodeArrays) {
  GraphPayload p;
  // A fold leaves no key out: the unset code becomes null, the empty representative list [] and
  // the untouched y and z 0.0.
  GraphFoldPayload f;
  f.stable_key = "__other__:slice:0";
  f.community_key = "__other__";
  f.label = "Dededi Field 1";
  f.size = 3;
  f.x = 0.25;
  p.folds.push_back(f);
  p.bridges.push_back(test::bridge("fold", "a", "b", "tunnel", 1.5, 2));
  p.analytics.push_back(GraphAnalyticPayload{"e", "nmf.factor", 3.0, "1970-01-01T00:00:00.000Z", 4});
  p.ids = {"n0", "n1"};
  p.community_id = {0, -1};
  // The nan becomes null in its own slot; dropping it would shift the values away from their node
  // indexes.
  p.centrality = {0.1, std::numeric_limits<double>::quiet_NaN()};
  p.anomaly = {true, false};
  p.created_ts = {std::nullopt, "t"};
  // The indexes are text here, so they sort by character and "10" comes before "2" in the output.
  p.tombstoned = {{"1", "x"}, {"10", "y"}, {"2", "z"}};
  p.codes = {"510"};
  p.code_index = {0, -1};
  p.representatives = {1};
  p.focus_key = "f\x01";
  auto json = json_of(p);
  EXPECT_EQ(member(json, "folds", "generatedTs"),
            R"("folds":[{"code":null,"communityKey":"__other__","label":"Dededi Field 1","representativeIds":[],)"
            R"("size":3,"stableKey":"__other__:slice:0","x":0.25,"y":0.0,"z":0.0}])");
  EXPECT_EQ(member(json, "bridges", "centrality"),
            R"("bridges":[{"edgeCount":2,"edgeType":"tunnel","level":"fold","sourceKey":"a","targetKey":"b","weight":1.5}])");
  EXPECT_EQ(member(json, "analytics", "anomaly"),
            R"("analytics":[{"estate":"e","sampleCount":4,"signal":"nmf.factor","ts":"1970-01-01T00:00:00.000Z","value":3.0}])");
  EXPECT_EQ(member(json, "anomaly", "bridges"), R"("anomaly":[true,false])");
  EXPECT_EQ(member(json, "centrality", "codeIndex"), R"("centrality":[0.1,null])");
  EXPECT_EQ(member(json, "codeIndex", "codes"), R"("codeIndex":[0,-1])");
  EXPECT_EQ(member(json, "communityId", "coordinateFrameVersion"), R"("communityId":[0,-1])");
  EXPECT_EQ(member(json, "createdTs", "edgeTimeOrigin"), R"("createdTs":[null,"t"])");
  EXPECT_EQ(member(json, "focusKey", "folds"), R"("focusKey":"f\u0001")");
  EXPECT_EQ(member(json, "representatives", "snapshotTs"), R"("representatives":[1])");
  EXPECT_EQ(member(json, "tombstoned", "topologyVersion"), R"("tombstoned":{"1":"x","10":"y","2":"z"})");
}

}  // namespace
}  // namespace tolv_mgr
