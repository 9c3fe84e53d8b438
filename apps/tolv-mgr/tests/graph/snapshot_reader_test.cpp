/*
 * Checks how StoredGraphPayload::from_json turns JSON text into a snapshot or refuses it with an
 * error text that ends in a place. Accepted texts go through read_ok, which reports a parse
 * failure and hands back the snapshot for comparison. Refused texts call from_json directly, so
 * that the error itself can be compared. The cases cover both written forms of a record, object
 * and positional array, then defaults, unknown keys, nesting depth and the size limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "graph/records.hpp"

namespace tolv_mgr {
namespace {

// A refusal is recorded as a non-fatal failure and an empty snapshot is returned, so the calling
// test runs on. Callers that index into the result therefore assert its size first.
StoredGraphPayload read_ok(std::string_view text) {
  auto r = StoredGraphPayload::from_json(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().text());
  return r ? *r : StoredGraphPayload{};
}

// The empty object and the empty array mean the same, and blank space around either is ignored.
TEST(SnapshotReader, EmptyDocumentsAreEmptySnapshots) {
  for (const char* text : {"{}", "[]", " \t\r\n{} \n", "[]\r\n"}) {
    auto s = read_ok(text);
    EXPECT_EQ(s, StoredGraphPayload{}) << text;
    EXPECT_FALSE(s.communities.has_value()) << text;
  }
}

// Null reads like an absent key and leaves the optional unset, while [] sets it to an empty list.
// The assertion comes before the dereference because an unset optional must not be read.
TEST(SnapshotReader, CommunitiesAbsentNullAndEmptyDiffer) {
  EXPECT_FALSE(read_ok(R"({"communities":null})").communities.has_value());
  auto empty = read_ok(R"({"communities":[]})");
  ASSERT_TRUE(empty.communities.has_value());
  EXPECT_TRUE(empty.communities->empty());
}

// The second edge is a two-element array: trailing elements may be left out just as keys may. Both
// edges end up equal, with an empty type and weight 0.5.
TEST(SnapshotReader, Defaults) {
  auto s = read_ok(R"({"nodes":[{"id":"n"}],"edges":[{"source":"a","target":"b"},["a","b"]],
                       "communities":[{"id":4}]})");
  ASSERT_EQ(s.nodes.size(), 1u);
  GraphNodePayload n;
  n.id = "n";
  EXPECT_EQ(s.nodes[0], n);
  ASSERT_EQ(s.edges.size(), 2u);
  EXPECT_EQ(s.edges[0].edge_type, "");
  EXPECT_EQ(s.edges[0].weight, 0.5);
  EXPECT_EQ(s.edges[0], s.edges[1]);
  OvraCommunityDescriptor c;
  c.id = 4;
  EXPECT_EQ((*s.communities)[0], c);
}

// An array form lists the values in the order of the keys in the object form, so moving a field
// changes how positional snapshots are read. A node has 13 places here and the snapshot 9.
TEST(SnapshotReader, EveryFieldInBothForms) {
  const char* object_form = R"({
    "nodes":[{"id":"n1","communityId":-3,"centrality":0.25,"anomaly":true,"createdTs":"c","tombstonedTs":"t",
              "udcCode":"510","communityKey":"ck","foldKey":"fk","x":1,"y":-2.5,"z":3e2,"representative":true}],
    "edges":[{"source":"a","target":"b","edgeType":"kgFact","weight":2,"createdTs":"c","tombstonedTs":null}],
    "structurePending":false,"generatedTs":"g",
    "communities":[{"id":1,"size":9,"dominantUdcCode":"006.6","stableKey":"k","x":0.5,"y":null,"z":1,
                    "foldCount":2,"representativeIds":["n1"],"classificationPurity":0.75}],
    "topologyVersion":3,"coordinateFrameVersion":-1,
    "folds":[{"stableKey":"f","communityKey":"k","size":4,"dominantUdcCode":null,"x":1,"y":2,"z":3,
              "representativeIds":["n1","n2"]}],
    "bridges":[{"level":"community","sourceKey":"a","targetKey":"b","edgeType":"tunnel","weight":1.5,"edgeCount":7}]
  })";
  const char* array_form = R"([
    [["n1",-3,0.25,true,"c","t","510","ck","fk",1,-2.5,3e2,true]],
    [["a","b","kgFact",2,"c",null]],
    false,"g",
    [[1,9,"006.6","k",0.5,null,1,2,["n1"],0.75]],
    3,-1,
    [["f","k",4,null,1,2,3,["n1","n2"]]],
    [["community","a","b","tunnel",1.5,7]]
  ])";
  auto a = read_ok(object_form);
  auto b = read_ok(array_form);
  // Equality alone would also hold if both forms lost the same field, hence the single values
  // below. The z of 3e2 must arrive as 300.0: coordinates take an exponent, unlike topologyVersion
  // in the refusals.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.nodes[0].community_id, -3);
  EXPECT_EQ(a.nodes[0].z, 300.0);
  EXPECT_EQ(a.edges[0].weight, 2.0);
  EXPECT_EQ(a.edges[0].tombstoned_ts, std::nullopt);
  EXPECT_EQ((*a.communities)[0].y, std::nullopt);
  EXPECT_EQ((*a.communities)[0].representative_ids, std::vector<std::string>{"n1"});
  EXPECT_EQ(a.topology_version, 3);
  EXPECT_EQ(a.coordinate_frame_version, -1);
  EXPECT_EQ(a.folds[0].representative_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(a.bridges[0], (GraphBridgePayload{"community", "a", "b", "tunnel", 1.5, 7}));
}

// Keys are matched with their case, so "Id" counts as unknown and does not clash with "id" as a
// duplicate.
TEST(SnapshotReader, UnknownKeysAreSkipped) {
  auto s = read_ok(R"({"extra":{"deep":[1,{"x":null}]},"nodes":[{"id":"n","Id":"case differs","more":[[]]}]})");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].id, "n");
}

// The length in a short-array message is not the number of elements given: the fold ["f","k",4]
// has three and is reported as 4, the place of x counted from zero. Arrays that are too long fail
// as trailing characters instead, such as ten values for the nine places of a snapshot. The
// version 9223372036854775808 is one above the largest signed 64-bit integer.
TEST(SnapshotReader, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the error text
  } cases[] = {
      {"empty text", "", "EOF while parsing a value"},
      {"folds null", R"({"folds":null})", "invalid type: null, expected a sequence"},
      {"node without id", R"({"nodes":[{"communityId":1}]})", "missing field `id`"},
      {"duplicate key", R"({"nodes":[],"nodes":[]})", "duplicate field `nodes`"},
      {"duplicate node key", R"({"nodes":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {"fold of three", R"({"folds":[["f","k",4]]})",
       "invalid length 4, expected struct OvraFoldDescriptor with 8 elements"},
      {"edge of one", R"({"edges":[["a"]]})", "invalid length 1, expected struct GraphEdgePayload with 6 elements"},
      {"bridge without edgeCount",
       R"({"bridges":[{"level":"community","sourceKey":"a","targetKey":"b","edgeType":"t","weight":1}]})",
       "missing field `edgeCount`"},
      {"version with fraction", R"({"topologyVersion":3.0})", "invalid type: floating point"},
      {"version with exponent", R"({"topologyVersion":3e0})", "invalid type: floating point"},
      {"version too large", R"({"topologyVersion":9223372036854775808})", "invalid value: integer"},
      {"size with fraction", R"({"communities":[{"id":1,"size":2.5}]})", "invalid type: floating point"},
      {"trailing text", "{} x", "trailing characters"},
      {"two documents", "{}{}", "trailing characters"},
      {"array too long", "[[],[],false,null,null,null,null,[],[],1]", "trailing characters"},
      {"node too long", R"({"nodes":[["a",0,0,false,null,null,null,null,null,null,null,null,false,1]]})",
       "trailing characters"},
      {"string as snapshot", R"("x")", "invalid type: string \"x\", expected struct StoredGraphPayload"},
      {"number as node", R"({"nodes":[1]})", "invalid type: integer `1`, expected struct GraphNodePayload"},
      {"null as community", R"({"communities":[null]})", "invalid type: null, expected struct OvraCommunityDescriptor"},
      {"null boolean", R"({"structurePending":null})", "invalid type: null, expected a boolean"},
      {"text as weight", R"({"edges":[{"source":"a","target":"b","weight":"1"}]})",
       "invalid type: string \"1\", expected f64"},
      {"number as id", R"({"nodes":[{"id":1}]})", "invalid type: integer `1`, expected a string"},
      {"unclosed", R"({"nodes":[)", "EOF while parsing"},
      {"one bad element", R"({"nodes":[{"id":"a"},{"id":"b","x":"far"}]})", "invalid type: string"},
  };
  for (const auto& c : cases) {
    auto r = StoredGraphPayload::from_json(c.text);
    // Stops the whole test at the first text that is accepted, since there is no error to read
    // from such a result.
    ASSERT_FALSE(r.has_value()) << c.name;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << c.name << ": " << r.error().text();
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// Lines and columns count from 1. Column 20 of the second line is the brace closing the node, the
// first point where the missing id is certain.
TEST(SnapshotReader, ErrorPlace) {
  auto r = StoredGraphPayload::from_json("{\n  \"nodes\": [{\"x\": 1}]\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "missing field `id` at line 2 column 20");
}

TEST(SnapshotReader, DeepValuesDoNotExhaustTheStack) {
  // Skipped values of unknown keys are walked without recursion, and their nesting counts
  // towards the 127 levels like any other: 126 under the top object read, deeper is refused.
  read_ok("{\"junk\":" + std::string(126, '[') + std::string(126, ']') + ",\"nodes\":[]}");
  // Far beyond the allowed depth, so a reader that recursed once per bracket would risk running
  // out of stack here.
  const int depth = 100000;
  std::string deep = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"nodes\":[]}";
  auto refused = StoredGraphPayload::from_json(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("recursion limit exceeded", 0), 0u) << refused.error().text();
  // Only the refusal is checked for these two texts, not which fault is named. In the second one
  // the third bracket already stands where the id string of a node belongs.
  std::string unclosed = "{\"junk\":" + std::string(depth, '[');
  EXPECT_FALSE(StoredGraphPayload::from_json(unclosed).has_value());
  std::string as_node = "{\"nodes\":" + std::string(depth, '[');
  EXPECT_FALSE(StoredGraphPayload::from_json(as_node).has_value());
}

// Each limit is inclusive: two nodes pass with max_nodes at 2 and the third is refused, with the
// limit named in the message.
TEST(SnapshotReader, Limits) {
  SnapshotLimits limits;
  limits.max_nodes = 2;
  EXPECT_TRUE(StoredGraphPayload::from_json(R"({"nodes":[{"id":"a"},{"id":"b"}]})", limits).has_value());
  auto r = StoredGraphPayload::from_json(R"({"nodes":[{"id":"a"},{"id":"b"},{"id":"c"}]})", limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("snapshot holds more than 2 nodes at line 1 column", 0), 0u) << r.error().text();

  // Starting again from the defaults keeps the earlier limit from causing the next refusal.
  limits = SnapshotLimits{};
  limits.max_records = 1;
  EXPECT_FALSE(StoredGraphPayload::from_json(R"({"communities":[{"id":1},{"id":2}]})", limits).has_value());
  limits = SnapshotLimits{};
  limits.max_bytes = 3;
  EXPECT_TRUE(StoredGraphPayload::from_json("{ }", limits).has_value());
  // Four bytes against a limit of three. The text is otherwise a valid empty snapshot, so only its
  // length can refuse it.
  EXPECT_FALSE(StoredGraphPayload::from_json("{  }", limits).has_value());
}

}  // namespace
}  // namespace tolv_mgr
