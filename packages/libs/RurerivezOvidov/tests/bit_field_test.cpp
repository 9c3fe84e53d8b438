/*
 * Checks the row-state encoder, its lifecycle transitions, its safety rules and its field layouts
 * through their results and exact error texts. The encode helper fills in fixed ids, clock,
 * lattice values and actor, so a test states just the verb, the row before, the writes and the
 * caller's layouts. The transition tests compare the code with a separate table written out here,
 * and the later tests cover capture, existing rows, value bounds, layout checking and raw bit
 * access. The fixtures are constant and the table is not changed once built, so the tests do not
 * depend on their order.
 */
#include <RurerivezOvidov/bit_field.hpp>
#include <RurerivezOvidov/sha256.hpp>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace rurerivez_ovidov {
namespace {

using S = LifecycleState;
using V = WriteVerb;

// The order must follow the enum's numeric values from 0 to 11, which the last test checks. A verb
// left out here would also be skipped by the loops over verb and state.
constexpr WriteVerb kAllVerbs[] = {V::Capture, V::Observe, V::Mutate,    V::Retract,
                                   V::Promote, V::Reject,  V::Supersede, V::Decay,
                                   V::Expire,  V::Contest, V::ResolveContest, V::Tombstone};

// The sixteen bytes here and the sixteen of kRow are all different, so swapping the two ids or
// shifting a byte changes what the event carries.
const Uuid kEstate(Uuid::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const Uuid kRow(Uuid::Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                            0xAB, 0xAC, 0xAD, 0xAE, 0xAF});
const HLC kHlc{1700000000000ULL, 4, 9};

// Arguments are word, offset, width and name. These three helpers repeat the built-in positions
// that the RowStateFields test checks, so a change of geometry has to be made in both places.
FieldSpec state_field() { return FieldSpec(0, 0, 6, "state"); }
FieldSpec sensitivity_field() { return FieldSpec(0, 6, 6, "sensitivity"); }
FieldSpec exportability_field() { return FieldSpec(0, 12, 6, "exportability"); }

// Packs word 0 by hand, without the code under test. Values are not masked, so one above 63 would
// spill into the next field. For example, adjective(1, 48) is 1 + 48 * 64 = 3073.
std::uint64_t adjective(std::uint64_t state, std::uint64_t sensitivity = 0,
                        std::uint64_t exportability = 0, std::uint64_t trust = 0) {
    return state | (sensitivity << 6) | (exportability << 12) | (trust << 18);
}

std::expected<AuditEvent, WriteError> encode(V verb, std::optional<RowState> before,
                                             std::vector<FieldWrite> writes,
                                             std::span<const FieldSpec> layouts = {}) {
    // The lattice pair before the write is present exactly when the row before is, so a new row
    // has neither. The pair {7, 8} and the after values 0x1111 and 0x2222 differ, so mixing up
    // before and after would show.
    return bit_field::encode_write(kEstate, kRow, verb, before,
                                   before ? std::optional<LatticePair>({7, 8}) : std::nullopt,
                                   writes, 0x1111, 0x2222, layouts, kHlc, "tester");
}

// Gives a failed assertion readable text. The success branch is needed because error() may not be
// read from a result that holds a value.
std::string display(const std::expected<AuditEvent, WriteError>& r) {
    return r ? std::string("ok") : r.error().display();
}

// The complete table as the lifecycle is meant to be; every (verb, state) pair not
// listed here must be refused as illegal.
const std::map<std::pair<S, V>, S>& expected_table() {
    // Built on the first call and shared afterwards by reference. The key is the state left and
    // the verb applied, and the value is the state reached.
    static const std::map<std::pair<S, V>, S> t = {
        {{S::Pending, V::Observe}, S::Active},      {{S::Pending, V::Reject}, S::Rejected},
        {{S::Pending, V::Retract}, S::Withdrawn},   {{S::Pending, V::Expire}, S::Expired},
        {{S::Pending, V::Contest}, S::Contested},   {{S::Pending, V::Tombstone}, S::Tombstoned},
        {{S::Active, V::Mutate}, S::Active},        {{S::Active, V::Promote}, S::Accepted},
        {{S::Active, V::Retract}, S::Withdrawn},    {{S::Active, V::Supersede}, S::Superseded},
        {{S::Active, V::Decay}, S::Decayed},        {{S::Active, V::Expire}, S::Expired},
        {{S::Active, V::Contest}, S::Contested},    {{S::Active, V::Tombstone}, S::Tombstoned},
        {{S::Contested, V::ResolveContest}, S::Active}, {{S::Contested, V::Reject}, S::Rejected},
        {{S::Contested, V::Retract}, S::Withdrawn}, {{S::Contested, V::Tombstone}, S::Tombstoned},
        {{S::Decayed, V::Observe}, S::Active},      {{S::Decayed, V::Expire}, S::Expired},
        {{S::Decayed, V::Tombstone}, S::Tombstoned}, {{S::Superseded, V::Observe}, S::Active},
        {{S::Superseded, V::Tombstone}, S::Tombstoned}, {{S::Withdrawn, V::Observe}, S::Active},
        {{S::Withdrawn, V::Tombstone}, S::Tombstoned}, {{S::Expired, V::Observe}, S::Active},
        {{S::Expired, V::Tombstone}, S::Tombstoned}, {{S::Rejected, V::Tombstone}, S::Tombstoned},
    };
    return t;
}

TEST(TransitionTable, EveryVerbStatePair) {
    // The count catches a duplicated key: a map drops the second entry silently, and the table
    // would then hold fewer than 28 pairs.
    ASSERT_EQ(expected_table().size(), 28U);
    // Walks the full product of verbs and states. A failed ASSERT leaves the whole test body, so
    // later pairs are not tried after it, while a failed EXPECT lets the loop go on.
    for (V verb : kAllVerbs) {
        for (S from : kAllStates) {
            const std::string name =
                std::string(to_string(from)) + " --" + std::string(to_string(verb)) + "-->";
            SCOPED_TRACE(name);
            // Trust canonical so that promote's S-1 passes; every rule holds for these words.
            const RowState before{adjective(static_cast<std::uint64_t>(from), 0, 0, 3), 0, 0};
            const auto it = expected_table().find({from, verb});
            EXPECT_EQ(transition_target(verb, from),
                      it == expected_table().end() ? std::nullopt : std::optional<S>(it->second));
            if (it == expected_table().end()) {
                // No write is needed here, because an unlisted pair has no target state that a
                // write could match. The error must carry both the state and the verb, and its
                // text reuses the trace name.
                const auto r = encode(verb, before, {});
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), (WriteError{WriteError::IllegalTransition{
                                         TransitionError{TransitionError::Illegal{from, verb}}}}));
                EXPECT_EQ(r.error().display(), "illegal state transition: " + name);
                continue;
            }
            const auto to = static_cast<std::uint64_t>(it->second);
            // The caller writes the target state itself; the verb only decides which value is
            // accepted. Pending with observe, for instance, needs a write of 0, the value of
            // active.
            const auto r = encode(verb, before, {{state_field(), to}});
            ASSERT_TRUE(r.has_value()) << display(r);
            EXPECT_EQ(bit_field::extract_field(r->after[0], 0, 6), to);
            EXPECT_EQ(r->verb, to_string(verb));
            // The written state must be the table's to-state.
            const std::uint64_t wrong = to == 0 ? 1 : 0;
            const auto bad = encode(verb, before, {{state_field(), wrong}});
            ASSERT_FALSE(bad.has_value());
            // For these two targets the safety rule on the new words already fails when the state
            // differs, so the error is an illegal transition. Other targets have no such rule and
            // reach the later comparison of state and verb.
            if (it->second == S::Withdrawn || it->second == S::Rejected) {
                EXPECT_TRUE(std::holds_alternative<WriteError::IllegalTransition>(bad.error().detail))
                    << "S-2 should speak first";
            } else {
                EXPECT_EQ(bad.error(), (WriteError{WriteError::StateVerbMismatch{
                                           std::string(to_string(verb))}}));
            }
        }
    }
}

TEST(TransitionTable, NoExitFromAcceptedOrTombstonedAndNoCapture) {
    for (V verb : kAllVerbs) {
        // Accepted and tombstoned rows have no way out under any verb, tombstone included, so an
        // accepted row cannot be tombstoned.
        EXPECT_FALSE(transition_target(verb, S::Accepted).has_value()) << to_string(verb);
        EXPECT_FALSE(transition_target(verb, S::Tombstoned).has_value()) << to_string(verb);
        for (S from : kAllStates) {
            // Capture creates rows and has no transition from an existing one, whatever its state.
            if (verb == V::Capture) {
                EXPECT_FALSE(transition_target(verb, from).has_value()) << to_string(from);
            }
        }
    }
}

// One call to lookup_transition. The words are those after the write, and an empty violation means
// that the call must succeed.
struct RuleCase {
    const char* name;
    S from;
    V verb;
    RowState words;  // the new words
    std::optional<std::string_view> violation;
};

TEST(ConsistencyRules, PassingAndFailingWords) {
    // Rows that break two rules at once fix the order of the checks. Sensitivity 48 with
    // exportability 32 and trust 0 on promote breaks I-22 and S-1, and I-22 is reported.
    // Sensitivity 32 with trust 2 breaks S-1 and S-4, and S-1 is reported. The other rows sit near
    // a limit: trust 2 fails where 3 passes, and sensitivity 32 fails where 16 passes.
    const RuleCase cases[] = {
        {"I-22 fails on secret+public", S::Active, V::Mutate, {adjective(0, 48, 32), 0, 0}, kRuleI22},
        {"I-22 passes secret+private", S::Active, V::Mutate, {adjective(0, 48, 0), 0, 0}, std::nullopt},
        {"I-22 passes elevated+public", S::Active, V::Mutate, {adjective(0, 16, 32), 0, 0}, std::nullopt},
        {"I-22 before S-1", S::Active, V::Promote, {adjective(3, 48, 32, 0), 0, 0}, kRuleI22},
        {"S-1 fails on trust 2", S::Active, V::Promote, {adjective(3, 0, 0, 2), 0, 0}, kRuleS1},
        {"S-1 passes trust 3", S::Active, V::Promote, {adjective(3, 0, 0, 3), 0, 0}, std::nullopt},
        {"S-1 before S-4", S::Active, V::Promote, {adjective(3, 32, 0, 2), 0, 0}, kRuleS1},
        {"S-4 fails on sensitivity 32", S::Active, V::Promote, {adjective(3, 32, 0, 3), 0, 0}, kRuleS4},
        {"S-4 passes sensitivity 16", S::Active, V::Promote, {adjective(3, 16, 0, 6), 0, 0}, std::nullopt},
        {"S-2 withdrawn fails", S::Active, V::Retract, {adjective(0), 0, 0}, kRuleS2Withdrawn},
        {"S-2 withdrawn passes", S::Pending, V::Retract, {adjective(18), 0, 0}, std::nullopt},
        {"S-2 rejected fails", S::Contested, V::Reject, {adjective(33), 0, 0}, kRuleS2Rejected},
        {"S-2 rejected passes", S::Pending, V::Reject, {adjective(32), 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the lookup directly, without the encoder, so the words need no field writes and
        // the rule text arrives without the prefix that encode_write adds in front of it.
        const auto r = lookup_transition(c.from, c.verb, c.words);
        if (c.violation) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(),
                      (TransitionError{TransitionError::RuleViolation{std::string(*c.violation)}}));
            EXPECT_EQ(r.error().display(),
                      "safety invariant violation: " + std::string(*c.violation));
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
}

TEST(EncodeWrite, CaptureOfNewRow) {
    // Pending, secret and public together break I-22.
    const auto bad = encode(V::Capture, std::nullopt,
                            {{state_field(), 1}, {sensitivity_field(), 48}, {exportability_field(), 32}});
    // The assertion must come before error() is read, since reading the error of a successful
    // result is undefined.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(),
              "illegal state transition: safety invariant violation: I-22: secret row cannot be "
              "exportable (sensitivity=secret + exportability=public)");

    // The same write with exportability 0 instead of 32 passes, which shows that the pair of
    // values was refused and not either field alone.
    const auto ok = encode(V::Capture, std::nullopt,
                           {{state_field(), 1}, {sensitivity_field(), 48}, {exportability_field(), 0}});
    ASSERT_TRUE(ok.has_value()) << display(ok);
    EXPECT_EQ(ok->after, (RowState{adjective(1, 48, 0), 0, 0}));
    EXPECT_FALSE(ok->before.has_value());
    EXPECT_FALSE(ok->before_lattice.has_value());
    EXPECT_EQ(ok->actor, "tester");
    EXPECT_FALSE(ok->reason.has_value());
    // The id is computed again from the event's own content. It depends on the verb's spelling and
    // the words after the write, so a change to either gives another id.
    EXPECT_EQ(ok->event_id,
              write_event_id(kEstate, kRow, kHlc, "capture", ok->after, 0x1111, 0x2222));

    // A new row must start active or pending, and only capture creates it.
    const auto wrong_state = encode(V::Capture, std::nullopt, {{state_field(), 3}});
    ASSERT_FALSE(wrong_state.has_value());
    EXPECT_EQ(wrong_state.error().display(),
              "state encoded in write is inconsistent with verb 'capture'");
    const auto wrong_verb = encode(V::Observe, std::nullopt, {});
    ASSERT_FALSE(wrong_verb.has_value());
    EXPECT_EQ(wrong_verb.error().display(),
              "state encoded in write is inconsistent with verb 'observe'");
}

TEST(EncodeWrite, CaptureOnExistingRowIsIllegal) {
    const RowState before{adjective(1), 0, 0};
    const auto r = encode(V::Capture, before, {{state_field(), 0}});
    ASSERT_FALSE(r.has_value());
    // The text names the stored state, pending, and not the 0 being written.
    EXPECT_EQ(r.error().display(), "illegal state transition: pending --capture-->");
    // An invalid write is refused before the transition is looked at.
    const auto invalid = encode(V::Capture, before, {{state_field(), 5}});
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "illegal value 5 for field 'state'");
}

TEST(EncodeWrite, FullEventOfAnExistingRow) {
    // Trust 3 lets promote pass S-1. Words 1 and 2 hold marker values that the write does not
    // touch, so they must appear unchanged in the event.
    const RowState before{adjective(0, 0, 0, 3), 0x55, 0x66};
    const auto r = encode(V::Promote, before, {{state_field(), 3}});
    ASSERT_TRUE(r.has_value()) << display(r);
    EXPECT_EQ(r->before, before);
    // Only the six state bits change, from 0 to 3. The trust bits in the same word must survive
    // the write.
    EXPECT_EQ(r->after, (RowState{adjective(3, 0, 0, 3), 0x55, 0x66}));
    EXPECT_EQ(r->before_lattice, (LatticePair{7, 8}));
    EXPECT_EQ(r->after_lattice_anchor, 0x1111U);
    EXPECT_EQ(r->after_lattice_qid, 0x2222U);
    EXPECT_EQ(r->hlc, kHlc);
    EXPECT_EQ(r->estate_uuid, kEstate);
    EXPECT_EQ(r->row_id, kRow);
    EXPECT_EQ(r->verb, "promote");
}

TEST(EncodeWrite, EdgeCases) {
    // No writes: the state still reads expired, so observe cannot land on active.
    const auto observe = encode(V::Observe, RowState{adjective(19), 0, 0}, {});
    ASSERT_FALSE(observe.has_value());
    EXPECT_EQ(observe.error().display(),
              "state encoded in write is inconsistent with verb 'observe'");

    // A stored state that names no state reads as active.
    const auto from_five = encode(V::Mutate, RowState{adjective(5), 0, 0}, {{state_field(), 0}});
    EXPECT_TRUE(from_five.has_value()) << display(from_five);
    const auto from_five_decay =
        encode(V::Decay, RowState{adjective(5), 0, 0}, {{state_field(), 17}});
    EXPECT_TRUE(from_five_decay.has_value()) << display(from_five_decay);

    // Geometry decides, not the name: "whatever" at bits 0-5 is the state field.
    FieldSpec alias(0, 0, 6, "whatever");
    const auto aliased = encode(V::Capture, std::nullopt, {{alias, 1}});
    EXPECT_TRUE(aliased.has_value()) << display(aliased);
    // The refusal names the built-in field, state, and not the alias, because the value is checked
    // against the declared field at that position.
    const auto aliased_bad = encode(V::Capture, std::nullopt, {{alias, 4}});
    ASSERT_FALSE(aliased_bad.has_value());
    EXPECT_EQ(aliased_bad.error().display(), "illegal value 4 for field 'state'");

    // Undeclared geometry is reported under the write's own name.
    const auto undeclared = encode(V::Capture, std::nullopt, {{FieldSpec(1, 0, 8, "mystery"), 1}});
    ASSERT_FALSE(undeclared.has_value());
    EXPECT_EQ(undeclared.error().display(), "undeclared field 'mystery' in write request");

    // Two writes to one field: both checked, the later stored.
    const auto twice = encode(V::Capture, std::nullopt, {{state_field(), 0}, {state_field(), 1}});
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->after[0], adjective(1));
    // The first value is legal and the second is not, and the whole request is refused.
    const auto twice_bad = encode(V::Capture, std::nullopt, {{state_field(), 0}, {state_field(), 7}});
    ASSERT_FALSE(twice_bad.has_value());
    EXPECT_EQ(twice_bad.error().display(), "illegal value 7 for field 'state'");
}

TEST(EncodeWrite, CallerFieldsAndValueBounds) {
    const std::uint64_t tags[] = {1, 2, 3};
    // The extra field starts at bit 27, directly above flags, which takes bits 24 to 26. The
    // layout is checked first and the list that check_layout returns is what the encoder receives.
    auto layout = bit_field::check_layout(
        {FieldSpec::with_values(1, 0, 8, "kind", tags), FieldSpec(2, 0, 64, "origin"),
         FieldSpec(0, 27, 4, "extra")});
    ASSERT_TRUE(layout.has_value());
    const auto& fields = *layout;

    // The second and third values are the highest their fields accept: 15 for four bits, and 2^63
    // - 2 for the 64-bit field. State is not written and stays 0, active, which a capture may
    // start with.
    const auto ok = encode(V::Capture, std::nullopt,
                           {{FieldSpec(1, 0, 8, "kind"), 2},
                            {FieldSpec(2, 0, 64, "origin"), (1ULL << 63) - 2},
                            {FieldSpec(0, 27, 4, "extra"), 15}},
                           fields);
    ASSERT_TRUE(ok.has_value()) << display(ok);
    EXPECT_EQ(ok->after, (RowState{15ULL << 27, 2, (1ULL << 63) - 2}));

    struct Case {
        const char* name;
        FieldWrite write;
        const char* message;
    };
    // The write to bits 27 to 30 calls its field x, yet the message says extra, the declared name.
    // A 64-bit field stops one below 2^63 - 1, so that number is refused although it fits the
    // bits. Flags has no value list, so its width is the limit, and 8 needs a fourth bit.
    const Case cases[] = {
        {"not in value set", {FieldSpec(1, 0, 8, "kind"), 4}, "illegal value 4 for field 'kind'"},
        {"wider than field", {FieldSpec(0, 27, 4, "x"), 16}, "illegal value 16 for field 'extra'"},
        {"64-bit bound", {FieldSpec(2, 0, 64, "origin"), (1ULL << 63) - 1},
         "illegal value 9223372036854775807 for field 'origin'"},
        {"flags fit three bits", {FieldSpec(0, 24, 3, "flags"), 8}, "illegal value 8 for field 'flags'"},
    };
    for (const auto& c : cases) {
        const auto r = encode(V::Capture, std::nullopt, {c.write}, fields);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().display(), c.message) << c.name;
    }
}

TEST(EncodeWrite, UncheckedLayoutOutsideTheWordsPanicsInsteadOfWritingPastTheRow) {
    // A row has three words, 0 to 2, so word 7 lies outside it. The layout is passed without
    // check_layout, and the encoder must throw rather than return an error value.
    const FieldSpec rogue(7, 0, 8, "rogue");
    EXPECT_THROW((void)encode(V::Capture, std::nullopt, {{rogue, 1}}, std::span(&rogue, 1)),
                 std::logic_error);
}

// An empty error means that the layout must be accepted. Otherwise the text has to match exactly,
// with the names in the order reported.
struct LayoutCase {
    const char* name;
    std::vector<FieldSpec> specs;
    std::optional<std::string> error;  // debug text
};

TEST(CheckLayout, Cases) {
    // The two limits differ by one: 2^63 - 2 is accepted as a listed value and 2^63 - 1 is
    // refused, the same bound that writes to a 64-bit field have.
    const std::uint64_t max_ok[] = {(1ULL << 63) - 2};
    const std::uint64_t max_bad[] = {(1ULL << 63) - 1};
    // 3 fits in eight bits and 256 needs nine, so the error must name 256 and not the first value
    // listed.
    const std::uint64_t eight_bit_bad[] = {3, 256};
    // Offset 27 with width 37 ends exactly at bit 63 and is allowed, while 60 with 5 would end at
    // 64. Bits 0 to 7 and 4 to 11 overlap in one word but are independent in two. The combined
    // cases fix the order of the checks: a malformed width wins over a collision, and a collision
    // over an overlap, even when the later kind stands earlier in the list. Among overlaps, a with
    // d is reported before b with c, because a comes first.
    const LayoutCase cases[] = {
        {"empty", {}, std::nullopt},
        {"free bits of word 0", {FieldSpec(0, 27, 37, "hi")}, std::nullopt},
        {"overlap in word 1", {FieldSpec(1, 0, 8, "a"), FieldSpec(1, 4, 8, "b")},
         R"(Overlap("a", "b"))"},
        {"same bits other words", {FieldSpec(1, 0, 8, "a"), FieldSpec(2, 0, 8, "b")}, std::nullopt},
        {"collides with trust/flags", {FieldSpec(0, 20, 8, "c")}, R"(BasisCollision("c"))"},
        {"width 0", {FieldSpec(1, 0, 0, "w")}, R"(MalformedWidth("w"))"},
        {"width 65", {FieldSpec(1, 0, 65, "w")}, R"(MalformedWidth("w"))"},
        {"past bit 63", {FieldSpec(1, 60, 5, "w")}, R"(MalformedWidth("w"))"},
        // offset + width wraps to 1 in 32-bit arithmetic; it must still be refused.
        {"offset wraps", {FieldSpec(1, 0xFFFFFFFFU, 2, "wrap")}, R"(MalformedWidth("wrap"))"},
        {"value too wide", {FieldSpec::with_values(1, 0, 8, "v", eight_bit_bad)},
         R"(ValueExceedsWidth("v", 256))"},
        {"64-bit value at limit", {FieldSpec::with_values(2, 0, 64, "v", max_bad)},
         R"(ValueExceedsWidth("v", 9223372036854775807))"},
        {"64-bit value below limit", {FieldSpec::with_values(2, 0, 64, "v", max_ok)}, std::nullopt},
        {"word 3 refused", {FieldSpec(3, 0, 8, "far")}, R"(WordOutOfRange("far", 3))"},
        {"word 255 refused", {FieldSpec(1, 0, 8, "ok"), FieldSpec(255, 0, 8, "far")},
         R"(WordOutOfRange("far", 255))"},
        {"malformed before collision", {FieldSpec(0, 0, 8, "c"), FieldSpec(1, 0, 0, "w")},
         R"(MalformedWidth("w"))"},
        {"collision before overlap",
         {FieldSpec(1, 0, 8, "a"), FieldSpec(1, 0, 8, "b"), FieldSpec(0, 0, 1, "c")},
         R"(BasisCollision("c"))"},
        {"first overlapping pair", {FieldSpec(1, 0, 8, "a"), FieldSpec(2, 0, 8, "b"),
                                    FieldSpec(2, 7, 2, "c"), FieldSpec(1, 7, 2, "d")},
         R"(Overlap("a", "d"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = bit_field::check_layout(c.specs);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().debug_text(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().debug_text();
            // An accepted layout comes back with the same fields in the same order.
            EXPECT_EQ(*r, c.specs);
        }
    }
}

TEST(RowStateFields, BuiltInTable) {
    const auto fields = bit_field::row_state_fields();
    ASSERT_EQ(fields.size(), 5U);
    const char* names[] = {"state", "sensitivity", "exportability", "trust", "flags"};
    const std::uint32_t offsets[] = {0, 6, 12, 18, 24};
    const std::uint32_t widths[] = {6, 6, 6, 6, 3};
    // Each field begins where the one before it ends: 0, 6, 12, 18 and 24, with flags ending at
    // bit 26. Bits 27 to 63 of word 0 stay free for callers.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fields[i].name, names[i]);
        EXPECT_EQ(fields[i].word, 0);
        EXPECT_EQ(fields[i].offset, offsets[i]);
        EXPECT_EQ(fields[i].width, widths[i]);
    }
    EXPECT_EQ(fields[0].values, (std::set<std::uint64_t>{0, 1, 2, 3, 16, 17, 18, 19, 32, 33}));
    EXPECT_EQ(fields[1].values, (std::set<std::uint64_t>{0, 16, 32, 48}));
    EXPECT_EQ(fields[2].values, (std::set<std::uint64_t>{0, 32}));
    EXPECT_EQ(fields[3].values, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(fields[4].values.empty());
    // The values are kept as a set, so the repeated 5 collapses and the order given does not
    // matter.
    const std::uint64_t dup[] = {5, 5, 1};
    EXPECT_EQ(FieldSpec::with_values(1, 0, 4, "d", dup).values, (std::set<std::uint64_t>{1, 5}));
}

TEST(BitFieldAccess, WriteAndExtract) {
    // The value is cut to the field's eight bits, so 0x1AB is stored as 0xAB in bits 4 to 11 and
    // the 1 does not leak into bit 12. The bits around the field stay set.
    EXPECT_EQ(bit_field::write_field(0xFFFFFFFFFFFFFFFFULL, 4, 8, 0x1AB), 0xFFFFFFFFFFFFFABFULL);
    EXPECT_EQ(bit_field::extract_field(0x0000000000000AB0ULL, 4, 8), 0xABU);
    // Width 64 covers the whole word. A mask built by shifting 1 left by 64 would be undefined, so
    // this width needs care of its own.
    EXPECT_EQ(bit_field::write_field(0, 0, 64, 0xDEADBEEF), 0xDEADBEEFU);
    EXPECT_EQ(bit_field::extract_field(0x8000000000000000ULL, 63, 1), 1U);
    struct Bad {
        std::uint32_t offset, width;
    };
    // Zero width, a width above 64, a field ending past bit 63, and an offset whose sum with the
    // width wraps to 1 in 32 bits. The last would pass a check that adds the two as 32-bit
    // numbers.
    const Bad bad[] = {{0, 0}, {0, 65}, {60, 5}, {0xFFFFFFFFU, 2}};
    for (const auto& b : bad) {
        try {
            (void)bit_field::write_field(0, b.offset, b.width, 1);
            // Reached only if the call above returned, so a missing exception fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << b.offset << "/" << b.width;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), "bit_field::write_field: invalid shift=" +
                                                 std::to_string(b.offset) +
                                                 " width=" + std::to_string(b.width));
        }
        try {
            (void)bit_field::extract_field(0, b.offset, b.width);
            ADD_FAILURE() << b.offset << "/" << b.width;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), "bit_field::extract_field: invalid shift=" +
                                                 std::to_string(b.offset) +
                                                 " width=" + std::to_string(b.width));
        }
    }
}

TEST(LifecycleNames, StatesAndVerbs) {
    const char* states[] = {"active",     "pending", "contested", "accepted", "superseded",
                            "decayed",    "withdrawn", "expired", "rejected", "tombstoned"};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(to_string(kAllStates[i]), states[i]);
        // Goes from state to number and back, so the two conversions must agree for all ten
        // states.
        EXPECT_EQ(lifecycle_state_from(static_cast<std::uint64_t>(kAllStates[i])), kAllStates[i]);
    }
    // The numbers have gaps, and a value in a gap gives no state. The encoder's reading of such a
    // stored value as active is therefore a step after this lookup.
    EXPECT_FALSE(lifecycle_state_from(5).has_value());
    const char* verbs[] = {"capture", "observe", "mutate", "retract", "promote", "reject",
                           "supersede", "decay", "expire", "contest", "resolveContest", "tombstone"};
    // The spelling matters beyond display: the verb's name is part of the bytes hashed into an
    // event id, so renaming a verb would change the ids of its events.
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kAllVerbs[i]), i);
        EXPECT_EQ(to_string(kAllVerbs[i]), verbs[i]);
    }
}

}  // namespace
}  // namespace rurerivez_ovidov
