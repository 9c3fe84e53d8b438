// Row codecs of drawers and link records, change records, and the drawer fingerprint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fingerprint.hpp"
#include "row_codec.hpp"

namespace zoviv_ede {
namespace {

// Pins how stored rows become drawers, link records and change records and back, and how a
// drawer's fingerprint is computed. The row tests feed in missing, mistyped and out-of-range
// values to fix which are replaced by a default and which are errors. The fingerprint tests go
// from the base hash through the block inputs to the finished value, then to the bits counted over
// time buckets. No store is opened: the functions are called directly on rows and records built in
// place.
const char* kNil = "00000000-0000-0000-0000-000000000000";

// A value of the wrong type mostly reads as the field's default rather than failing: an integer
// content becomes empty text and a Bool tombstone counts as absent. A Bool bitmap is accepted,
// with true read as 1. The one refusal here is a lineage text that is no UUID.
TEST(DrawerFromRow, ReadingRules) {
  Row row{{"id", Value::Uuid(Uuid::parse("00000000-0000-0000-0000-00000000000A").value())},
          {"content", Value::Int(3)},
          {"filedAt", Value::Timestamp(77)},
          {"eventTime", Value::Null()},
          {"adjectiveBitmap", Value::Bool(true)},
          {"tombstonedAt", Value::Bool(true)},
          {"sourceFile", Value::Int(1)},
          {"chunkIndex", Value::Int(4)}};
  auto d = drawer_from_row(row);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "00000000-0000-0000-0000-00000000000a");
  EXPECT_EQ(d->content, "");
  EXPECT_EQ(d->eventTime, 77) << "a Null event time is the filing time";
  EXPECT_EQ(d->adjectiveBitmap, 1u);
  EXPECT_FALSE(d->tombstonedAt);
  EXPECT_FALSE(d->sourceFile);
  EXPECT_EQ(d->chunkIndex, 4);
  // Neither read has a lineage column, so each makes up its own id. Comparing two reads of such a
  // row for equality would fail.
  auto again = drawer_from_row(row);
  EXPECT_NE(d->lineageID, again->lineageID) << "an empty lineage is drawn afresh on every read";
  auto empty = drawer_from_row({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filedAt, 0);
  EXPECT_EQ(empty->eventTime, 0);
  row["lineageID"] = Value::Text("xyz");
  EXPECT_EQ(drawer_from_row(row).error().display(),
            "CorruptStoredValue: table='drawers' column='lineageID' stored_text='xyz'");
}

TEST(DrawerRow, RoundTripAndNulls) {
  Drawer d = Drawer::make("id-1", "text", "room", "me", 5, "m");
  // The fingerprint is a separate argument and is read back by its own function, so comparing
  // drawers alone would not notice its loss.
  const Row row = drawer_to_row(d, Fingerprint256{1, 2, 3, 4});
  EXPECT_EQ(row.size(), 20u);
  for (const char* c : {"sourceFile", "chunkIndex", "tombstonedAt", "removedByBatch", "udcFacets", "wikidataQID",
                        "wikidataQidsSecondary"}) {
    EXPECT_TRUE(row.at(c).is_null()) << c;
  }
  // An unset code is stored as empty text, unlike the optional columns above, which are Null.
  EXPECT_EQ(*row.at("udcCode").as_text(), "");
  EXPECT_EQ(drawer_from_row(row).value(), d);
  EXPECT_EQ(content_fingerprint_from_row(row, "id-1").value(), (Fingerprint256{1, 2, 3, 4}));
}

TEST(ContentFingerprintFromRow, Refusals) {
  // One byte short of the 32 that four 64-bit words need.
  Row short_blob{{"content_fingerprint", Value::Blob(dovizidiriz_odi::Bytes(31, 0))}};
  EXPECT_EQ(content_fingerprint_from_row(short_blob, "d").error().display(),
            "InvalidContent: drawer d: content_fingerprint is malformed (expected 32 bytes, got 31)");
  // A value of the wrong type is reported as a missing fingerprint, not as a malformed one.
  Row text{{"content_fingerprint", Value::Text("x")}};
  EXPECT_EQ(content_fingerprint_from_row(text, "d").error().display(),
            "InvalidContent: drawer d has no content_fingerprint (ZovivEdeSchema v9) \u2014 write path did not persist it");
}

TEST(ScanDrawerRows, SkipsCorruptLineageWithOneWarning) {
  std::vector<Row> rows(3);
  rows[0] = drawer_to_row(Drawer::make("a", "", "r", "", 1, ""), {});
  rows[1] = drawer_to_row(Drawer::make("b", "", "r", "", 2, ""), {});
  // Reading this row alone would be an error. A scan drops it, warns and goes on, so the good row
  // after it must still appear.
  rows[1]["lineageID"] = Value::Text("broken");
  rows[2] = drawer_to_row(Drawer::make("c", "", "r", "", 3, ""), {});
  ::testing::internal::CaptureStderr();
  auto out = scan_drawer_rows(std::move(rows), "all_drawers");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, "a");
  EXPECT_EQ((*out)[1].id, "c");
  EXPECT_EQ(err,
            "[zoviv_ede] WARNING: skipping corrupt row in all_drawers scan (table='drawers' column='lineageID' "
            "stored_text='broken'). The row is readable by its id but will not appear in corpus scans until the corrupt "
            "value is repaired. Fix the upstream write path that produced this value.\n");
}

TEST(LinkRecords, KindRulesAndOptionalReaders) {
  // Integers from outside the known range, here 10 and -1, fall back to 1, whereas text reads as 0
  // just like a missing column. The two fallbacks differ, so they can't be merged.
  const std::pair<Value, std::uint64_t> kinds[] = {
      {Value::Int(9), 9}, {Value::Int(10), 1}, {Value::Int(-1), 1}, {Value::Text("9"), 0}, {Value::Bool(true), 1}};
  for (const auto& [v, want] : kinds) EXPECT_EQ(tunnel_from_row({{"kind_id", v}}).kind_id, want);
  EXPECT_EQ(tunnel_from_row({}).kind_id, 0u);
  // For catalog entries the fallback is 0: 5 is kept, while 6 and -2 both become 0.
  const std::pair<Value, std::uint64_t> catalog[] = {{Value::Int(5), 5}, {Value::Int(6), 0}, {Value::Int(0), 0}, {Value::Int(-2), 0}};
  for (const auto& [v, want] : catalog) EXPECT_EQ(source_catalog_entry_from_row({{"kind", v}}).kind, want);
  // A timestamp is turned into ISO text with milliseconds, stored text passes through unchanged
  // even if it is no date, and an integer gives empty text.
  EXPECT_EQ(recall_trace_item_from_row({{"recalledAt", Value::Timestamp(0)}}).recalledAt, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(recall_trace_item_from_row({{"recalledAt", Value::Text("whenever")}}).recalledAt, "whenever");
  EXPECT_EQ(recall_trace_item_from_row({{"recalledAt", Value::Int(5)}}).recalledAt, "");
  // An integer reward is widened to a floating-point number, but numeric text is not parsed and
  // counts as absent.
  EXPECT_EQ(diary_entry_from_row({{"reward", Value::Int(3)}}).reward, 3.0);
  EXPECT_EQ(diary_entry_from_row({{"reward", Value::Text("3")}}).reward, std::nullopt);
  EXPECT_EQ(proposal_from_row({{"justification", Value::Int(1)}}).justification, std::nullopt);
  EXPECT_EQ(proposal_from_row({}).latticeAnchor.udcCode, "");
  Tunnel t;
  t.id = "t";
  t.sourceWing = "w";
  t.targetWing = "w2";
  t.label = "l";
  t.filedAt = 5;
  t.kind_id = 3;
  const Row row = tunnel_to_row(t);
  // Unset optionals are written as Null columns, so the row still has the key and at() does not
  // throw.
  EXPECT_TRUE(row.at("order_key").is_null());
  EXPECT_TRUE(row.at("targetDrawerId").is_null());
  EXPECT_EQ(tunnel_from_row(row), t);
  RecallTraceItem item{"i", "target", "2024-01-01T00:00:00.000Z", 0.5, 3};
  EXPECT_EQ(recall_trace_item_to_row(item).size(), 5u);
  EXPECT_EQ(recall_trace_item_from_row(recall_trace_item_to_row(item)), item);
}

TEST(ChangeRecords, ConversionBothWays) {
  ChangeRecord c;
  c.event_id = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
  c.row_id = Uuid::parse("80000000-0000-0000-0000-000000000000").value();
  c.hlc = StoreHlc{5, 1, 2};
  c.verb = "capture";
  // All bits set in the third word must come out as -1 in the signed audit field and turn back
  // into the same word.
  c.after = {1, 2, ~0ull};
  // An anchor with a qid of 0 is a real pair, so the zero must not be taken for an absent value.
  c.before_lattice = {{9, 0}};
  c.after_lattice_anchor = 7;
  c.actor = "me";
  const auto e = to_audit_event(c);
  EXPECT_EQ(e.event_id.to_string(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(e.row_id.bytes()[0], 0x80);
  EXPECT_FALSE(e.before_adjective);
  EXPECT_EQ(e.before_lattice_qid, 0) << "present even when the qid is 0";
  EXPECT_EQ(e.after_provenance, -1);
  EXPECT_EQ(row_change_from_audit_event(e), c);
  auto partial = e;
  partial.before_adjective = 1;
  partial.before_operational = 2;
  // The before words are all or nothing: with adjective and operational set but provenance
  // missing, the whole group is dropped.
  EXPECT_FALSE(row_change_from_audit_event(partial).before);
  partial.before_lattice_qid.reset();
  // In the lattice pair the anchor decides. Without a qid the pair is {9, 0}, but without the
  // anchor there is no pair, even though the qid is 4.
  EXPECT_EQ(row_change_from_audit_event(partial).before_lattice, (rurerivez_ovidov::LatticePair{9, 0}));
  partial.before_lattice_anchor.reset();
  partial.before_lattice_qid = 4;
  EXPECT_FALSE(row_change_from_audit_event(partial).before_lattice);
}

// ---- fingerprint ------------------------------------------------------------------------------

TEST(DrawerFingerprint, BaseHashOfTheNilUuid) {
  const auto seed = glfp_base_hash(kNil);
  const std::uint64_t want[4] = {0xd86ace92dd9f418cull, 0xda1f83fc0ca2e57aull, 0x724be8e6bc9f8b51ull,
                                 0xa47ce7618f70b472ull};
  for (int k = 0; k < 4; ++k) {
    std::uint64_t w = 0;
    // Joins eight bytes per word with the lowest byte first, whatever the byte order of the
    // machine. For word 0, seed[0] is therefore the last hex pair, 8c.
    for (int b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(seed[8 * k + b]) << (8 * b);
    EXPECT_EQ(w, want[k]) << k;
  }
  EXPECT_EQ(seed[0], 0x8c);
}

TEST(DrawerFingerprint, BlockInputs) {
  Drawer d = Drawer::make("x", "", "", "", 0, "");
  d.lineageID = Uuid();
  d.udcCode = "006.6";
  // Three whole weeks and 5 ms after the base time. The leftover 5 ms is dropped, so bits 16 to 23
  // of block 2 hold 3, as in 0x399F1.
  d.eventTime = 1577836800LL * 1000 + 3LL * 604800 * 1000 + 5;
  // The channel sits at bit 6 of the provenance word. Its value 2 shows up in the low six bits of
  // block 3, since 0xC2 & 0x3F is 2.
  d.provenance = 3 | (2ull << 6) | (16ull << 30);
  d.operationalBitmap = 1;
  auto in = drawer_block_inputs(d, kNil);
  EXPECT_EQ(in[1].words[0], 0x23255655u);
  EXPECT_EQ(in[2].words[0], 0x399F1u);
  EXPECT_EQ(in[3].words[0], 0xF14010C2u);
  d.provenance = 3 | (9ull << 6) | (16ull << 30);  // channel 9 is not allowed
  d.eventTime = 1577836800LL * 1000;
  in = drawer_block_inputs(d, kNil);
  EXPECT_EQ(in[3].words[0] & 0x3F, 0u);
  EXPECT_EQ((in[2].words[0] >> 16) & 0xFF, 0u);
  // A time before the base gives week 0 instead of a wrapped negative number.
  d.eventTime = -5;
  EXPECT_EQ((drawer_block_inputs(d, kNil)[2].words[0] >> 16) & 0xFF, 0u);
  // Week 256 is 0x100, whose low 8 bits are 0, so it looks the same as week 0.
  d.eventTime = (1577836800LL + 256LL * 604800) * 1000;
  EXPECT_EQ((drawer_block_inputs(d, kNil)[2].words[0] >> 16) & 0xFF, 0u) << "only the low 8 bits of the weeks";
  EXPECT_EQ(closure_hash_of({"Q5", "Q215627"}), 0x0879);
  EXPECT_EQ(closure_hash_of({}), 0);
  // Collects digits from anywhere in the text and stops at the limit. With fewer digits the result
  // is shorter, not padded.
  EXPECT_EQ(keep_ascii_digits("a1b2c3d4e5", 4), "1234");
  EXPECT_EQ(keep_ascii_digits("8", 4), "8");
}

TEST(DrawerFingerprint, ReadsOnlyItsSevenFields) {
  const GlfpFamily family = make_glfp_family(Uuid());
  Drawer d = Drawer::make("x", "content", "room", "me", 5, "m");
  d.udcCode = "006.6";
  const Fingerprint256 base = drawer_fingerprint(d, family);
  // Starting from a copy keeps the lineage and every other input equal, so a changed fingerprint
  // can only come from the edits below.
  Drawer other = d;
  other.content = "else";
  other.filedAt = 99;
  other.addedBy = "you";
  other.parent_node_id = "elsewhere";
  EXPECT_EQ(drawer_fingerprint(other, family), base);
  // The four edits above left the fingerprint alone, so this one must be the cause of the
  // difference.
  other.adjectiveBitmap = 0xFFFF;
  EXPECT_NE(drawer_fingerprint(other, family), base);
}

// Buckets run from oldest to newest and end at E. With E 10000 and L 100, times 10000 and 9900
// fall in the last bucket, 9899 and 9800 in the middle one and 9700 in the first. 10001 and 9699
// lie outside and set nothing. The boundary time E - L belongs to the newer bucket.
TEST(BucketFingerprintBits, Table) {
  const std::int64_t E = 10'000, L = 100;
  const Fingerprint256 set{0, 0, 0, 1ull << 63};  // bit 255
  struct Case {
    std::int64_t time;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {E, {0, 0, 1}},          {E - L, {0, 0, 1}},     {E - L - 1, {0, 1, 0}}, {E - 2 * L, {0, 1, 0}},
      {E - 3 * L, {1, 0, 0}},  {E + 1, {0, 0, 0}},     {E - 3 * L - 1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_fingerprint_bits(E, 3, L, 255, {{c.time, set}}), c.want) << c.time;
    // Bit 254 is clear in the same fingerprint, so a drawer inside the window still leaves every
    // bucket 0.
    EXPECT_EQ(bucket_fingerprint_bits(E, 3, L, 254, {{c.time, set}}), (std::vector<std::uint8_t>{0, 0, 0})) << c.time;
  }
  EXPECT_TRUE(bucket_fingerprint_bits(E, 0, L, 0, {{E, set}}).empty());
  // Sets bits 0 and 64, the lowest bits of the first two words. Asking for 63 must give 0, which
  // catches an index that is off by one at the word border.
  const Fingerprint256 low{1, 1, 0, 0};
  EXPECT_EQ(bucket_fingerprint_bits(E, 1, L, 0, {{E, low}}), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(bucket_fingerprint_bits(E, 1, L, 64, {{E, low}}), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(bucket_fingerprint_bits(E, 1, L, 63, {{E, low}}), (std::vector<std::uint8_t>{0}));
}

TEST(OperationalLayout, FieldsAndFreeze) {
  const auto layout = operational_bitmap_layout();
  ASSERT_EQ(layout.size(), 12u);
  EXPECT_TRUE(rurerivez_ovidov::bit_field::check_layout(layout));
  auto field = [&](const char* name, std::uint64_t word) -> std::uint64_t {
    for (const auto& f : layout) {
      if (f.name == name) return rurerivez_ovidov::bit_field::extract_field(word, f.offset, f.width);
    }
    // No expected value below has all bits set, so a renamed or missing field fails its check.
    return ~0ull;
  };
  // 0x3C0 is 15 shifted left by 6 and 0x400 is 16 shifted left by 6. Together they fix the
  // channel's offset at 6 and show that it is at least five bits wide.
  EXPECT_EQ(field("channel", 0x3C0), 15u);
  EXPECT_EQ(field("channel", 0x400), 16u);
  EXPECT_EQ(field("source_type", 0x3C0), 0u);
  EXPECT_EQ(field("confidence", 56ull << 24), 56u);
  // Bit 34 reads as 16, or bit 4 of the field, which puts the field's start at bit 30.
  EXPECT_EQ(field("sensitivity_at_capture", 1ull << 34), 16u);
}

}  // namespace
}  // namespace zoviv_ede
