// Vector records: key order, payload constructors, errors, the table declaration and the
// callback embedder.
#include <atomic>
#include <thread>

#include "DadirivorER/float_simhash.hpp"
#include "vector_test_support.hpp"

namespace vector_kit::testing {
namespace {

// Pins the forms that vector records take and how text becomes a vector: key ordering, payload
// bytes, error texts, the declared table and the callback embedder. Most tests walk a table of
// named cases, with the name put in the trace so a failure tells which case it was. The embedder
// tests count callback calls and compare its codes with a hash computed directly from the floats,
// then share one embedder between threads.
struct OrderCase {
  const char* name;
  VectorKey a;
  VectorKey b;
  std::strong_ordering expected;
};

// As text "10" would sort before "2"; as numbers 2 comes first. The byte 0xc3 is 195 and sorts
// after 'z' at 122, whereas read as a signed char it would be negative and sort before.
TEST(VectorKeyOrder, FieldByFieldWithNumbersAndByteTexts) {
  const OrderCase cases[] = {
      {"index_is_a_number_not_text", {"x", 2, "m", "v"}, {"x", 10, "m", "v"}, std::strong_ordering::less},
      {"proper_prefix_item_first_whatever_follows", {"ab", 99, "z", "z"}, {"abc", 0, "a", "a"}, std::strong_ordering::less},
      {"model_id_after_index", {"x", 1, "a", "z"}, {"x", 1, "b", "a"}, std::strong_ordering::less},
      {"model_version_last", {"x", 1, "m", "1.0"}, {"x", 1, "m", "1.1"}, std::strong_ordering::less},
      {"bytes_are_unsigned", {"\xc3\xa9", 0, "m", "v"}, {"z", 0, "m", "v"}, std::strong_ordering::greater},
      {"equal", {"x", 1, "m", "v"}, {"x", 1, "m", "v"}, std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a <=> c.b, c.expected);
    // Comparing 0 with an ordering reverses it, so swapping the operands must turn less into
    // greater and leave equal as it is.
    EXPECT_EQ(c.b <=> c.a, 0 <=> (c.a <=> c.b));
    EXPECT_EQ(c.a == c.b, c.expected == std::strong_ordering::equal);
  }
}

TEST(VectorPayload, Constructors) {
  const auto zero = VectorPayload::binary(dezaradud_irodo::Fingerprint256{});
  EXPECT_EQ(zero.kind, VectorKind::Binary);
  EXPECT_EQ(zero.bytes, std::vector<std::uint8_t>(32, 0));
  // For a binary payload dims counts bits, 32 bytes times 8; for floats further down it counts
  // elements.
  EXPECT_EQ(zero.dims, 256u);
  EXPECT_FALSE(zero.scale.has_value());

  // Each of the four blocks fills eight bytes, lowest byte first: block 0 ends with 0x01 at index
  // 7, and block 3 begins at index 24.
  const auto fp = VectorPayload::binary(dezaradud_irodo::Fingerprint256{0x0102030405060708ull, 0, 0, 0xff});
  EXPECT_EQ(fp.bytes[0], 0x08);  // block0 little-endian first
  EXPECT_EQ(fp.bytes[7], 0x01);
  EXPECT_EQ(fp.bytes[24], 0xff);

  const float one[] = {1.0f};
  const auto f = VectorPayload::float32(one);
  EXPECT_EQ(f.kind, VectorKind::Float32);
  // 1.0f has the bit pattern 0x3F800000, stored low byte first.
  EXPECT_EQ(f.bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(f.dims, 1u);
  const auto empty = VectorPayload::float32({});
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(empty.dims, 0u);
}

TEST(VectorError, DebugAndDisplayForms) {
  // The debug form quotes the text and escapes quotes and line breaks; a kind without text is its
  // bare name. The message form further down puts a colon before the unquoted text.
  const struct {
    VectorError error;
    const char* debug;
  } cases[] = {
      {VectorError::store_unavailable("disk \"full\""), R"(StoreUnavailable("disk \"full\""))"},
      {VectorError::not_found(), "NotFound"},
      {VectorError::embedding_failed("a\nb"), R"(EmbeddingFailed("a\nb"))"},
      {VectorError::vocab_miss("x"), R"(EmbedFloatVocabMiss("x"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
  // The number of the kind is fixed as well as its name, so inserting a kind before it breaks this
  // check.
  EXPECT_EQ(static_cast<int>(VectorErrorKind::EmbedFloatVocabMiss), 7);
  EXPECT_EQ(VectorError::decoding_failure("bad").message(), "DecodingFailure: bad");
}

TEST(VectorTable, Declaration) {
  const auto schema = VectorStore::table_def();
  EXPECT_EQ(schema.kit_id, "VectorKit");
  EXPECT_EQ(schema.version, 4);
  ASSERT_EQ(schema.tables.size(), 1u);
  const auto& t = schema.tables[0];
  EXPECT_EQ(t.name, "vectors");
  const std::vector<std::string> names = {"id",   "item_id", "vector_index", "model_id", "model_version", "kind",
                                          "dim",  "payload", "scale",        "filed_at", "ext"};
  // Has to stop the test on a mismatch, since the loop below indexes columns by the expected
  // names.
  ASSERT_EQ(t.columns.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(t.columns[i].name, names[i]);
    // Only scale and ext may be null and no column has a default, so an insert has to supply the
    // other nine.
    EXPECT_EQ(t.columns[i].nullable, names[i] == "scale" || names[i] == "ext") << names[i];
    EXPECT_FALSE(t.columns[i].default_value.has_value());
  }
  EXPECT_EQ(t.primary_key, std::vector<std::string>{"id"});
  // model_version is not part of the unique set: two versions of the same item, index and model
  // cannot both have a row.
  EXPECT_EQ(t.unique, (std::vector<std::vector<std::string>>{{"item_id", "vector_index", "model_id"}}));
  EXPECT_FALSE(t.append_only);
  ASSERT_EQ(schema.indexes.size(), 3u);
  EXPECT_EQ(schema.indexes[0].name, "idx_vectors_item");
  EXPECT_EQ(schema.indexes[1].columns, (std::vector<std::string>{"model_id", "item_id"}));
  EXPECT_EQ(schema.indexes[2].name, "idx_vectors_filed_at_item");
  ASSERT_EQ(schema.migrations.size(), 1u);
  EXPECT_EQ(schema.migrations[0].from_version, 3);
  EXPECT_EQ(schema.migrations[0].to_version, 4);
}

TEST(CallbackEmbedder, EmptyTextSkipsTheModelAndFailuresCarryItsMessage) {
  std::atomic<int> calls{0};
  // A callback answers with floats or with a string, and the string is the failure's message. The
  // empty_text callback would fail if it were called, so its success shows that it was not.
  const struct {
    const char* name;
    EmbedCallback callback;
    const char* text;
    bool fails;
  } cases[] = {
      {"floats", [&](std::string_view) -> EmbedOutcome { ++calls; return std::vector<float>{0.5f, -1.0f, 2.0f}; }, "hello", false},
      {"no_floats", [&](std::string_view) -> EmbedOutcome { ++calls; return std::vector<float>{}; }, "hello", false},
      {"failure", [&](std::string_view) -> EmbedOutcome { ++calls; return std::string("model exploded"); }, "hello", true},
      {"empty_text", [&](std::string_view) -> EmbedOutcome { ++calls; return std::string("never"); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackEmbedder e("det", "1.0.0", c.callback, 42);
    EXPECT_EQ(e.model_id(), "det");
    EXPECT_EQ(e.model_version(), "1.0.0");
    // The counter is shared by all the cases, so each starts it from zero.
    calls = 0;
    auto code = e.embed_binary(c.text);
    auto floats = e.embed_float(c.text);
    if (c.fails) {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(code.error(), VectorError::embedding_failed("model exploded"));
      EXPECT_EQ(floats.error(), VectorError::embedding_failed("model exploded"));
      continue;
    }
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(floats.has_value());
    if (std::string_view(c.text).empty()) {
      // Neither call reached the callback: empty text gives the all-zero code and no floats.
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(*code, Code256{});
      EXPECT_TRUE(floats->empty());
      continue;
    }
    // The seed given to the constructor, 42, must be the one the hash uses. The no_floats case
    // passes here too, with the hash of an empty list.
    EXPECT_EQ(*code, dadirivor_er::simhash_f32(*floats, 42));
    auto both = e.embed_both(c.text);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->code, *code);
    EXPECT_EQ(both->floats, *floats);
  }
}

TEST(CallbackEmbedder, BatchStopsAtFirstErrorAndSharesAcrossThreads) {
  CallbackEmbedder e("det", "1", [](std::string_view t) -> EmbedOutcome {
    if (t == "bad") return std::string("no");
    return std::vector<float>{static_cast<float>(t.size()), 1.0f};
  }, 7);
  const std::vector<std::string> good = {"a", "bb", ""};
  auto codes = e.embed_binary_batch(good);
  ASSERT_TRUE(codes.has_value());
  ASSERT_EQ(codes->size(), 3u);
  // The callback would return {0, 1} for empty text; the zero code shows the batch skips it just
  // as a single call does.
  EXPECT_EQ((*codes)[2], Code256{});
  const std::vector<std::string> bad = {"a", "bad", "c"};
  // One failing text makes the whole batch an error, even though "a" before it succeeds.
  EXPECT_EQ(e.embed_binary_batch(bad).error(), VectorError::embedding_failed("no"));

  // Four threads make 200 calls each on the one embedder, and every result must equal the code the
  // batch gave for "bb". Mismatches are counted atomically and read after the joins.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (e.embed_binary("bb").value() != (*codes)[1]) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vector_kit::testing
