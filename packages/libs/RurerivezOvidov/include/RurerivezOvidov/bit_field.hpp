#pragma once
// Row-state words: the built-in fields of the adjective word, caller-declared fields,
// the lifecycle states and verbs, the transition table and its consistency rules, and
// encode_write, which turns one lifecycle write into new words and its audit event.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "RurerivezOvidov/types.hpp"

namespace rurerivez_ovidov {

enum class LifecycleState : std::uint8_t {
    Active = 0,
    Pending = 1,
    Contested = 2,
    Accepted = 3,
    Superseded = 16,
    Decayed = 17,
    Withdrawn = 18,
    Expired = 19,
    Rejected = 32,
    Tombstoned = 33,
};

// The ten states in table order.
inline constexpr LifecycleState kAllStates[] = {
    LifecycleState::Active,     LifecycleState::Pending,   LifecycleState::Contested,
    LifecycleState::Accepted,   LifecycleState::Superseded, LifecycleState::Decayed,
    LifecycleState::Withdrawn,  LifecycleState::Expired,   LifecycleState::Rejected,
    LifecycleState::Tombstoned,
};

// "active", "pending", ...
[[nodiscard]] std::string_view to_string(LifecycleState state) noexcept;
// The state of a raw `state` field value, none for a value that names no state.
[[nodiscard]] std::optional<LifecycleState> lifecycle_state_from(std::uint64_t value) noexcept;

enum class WriteVerb : std::uint8_t {
    Capture = 0,
    Observe = 1,
    Mutate = 2,
    Retract = 3,
    Promote = 4,
    Reject = 5,
    Supersede = 6,
    Decay = 7,
    Expire = 8,
    Contest = 9,
    ResolveContest = 10,
    Tombstone = 11,
};

inline constexpr std::size_t kVerbCount = 12;

// "capture", "observe", ..., "resolveContest", "tombstone"
[[nodiscard]] std::string_view to_string(WriteVerb verb) noexcept;

struct FieldSpec {
    std::string name;
    std::uint8_t word = 0;
    std::uint32_t offset = 0;
    std::uint32_t width = 0;
    std::set<std::uint64_t> values;  // empty: every value that fits the width

    FieldSpec() = default;
    // A field that allows every value fitting its width (`new` cannot name a function
    // here, so the plain constructor takes its place). No check is made.
    FieldSpec(std::uint8_t word, std::uint32_t offset, std::uint32_t width, std::string_view name)
        : name(name), word(word), offset(offset), width(width) {}
    // A field limited to `values` (duplicates collapse). No check is made.
    [[nodiscard]] static FieldSpec with_values(std::uint8_t word, std::uint32_t offset,
                                               std::uint32_t width, std::string_view name,
                                               std::span<const std::uint64_t> values);

    friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

// One requested change; matched to a declared field by word, offset and width only.
struct FieldWrite {
    FieldSpec field;
    std::uint64_t value = 0;
};

struct LayoutError {
    enum class Kind { Overlap, BasisCollision, MalformedWidth, ValueExceedsWidth, WordOutOfRange };
    Kind kind;
    std::string first;   // the (first) field name
    std::string second;  // Overlap: the later field's name
    std::uint64_t value = 0;  // ValueExceedsWidth: the value; WordOutOfRange: the word index

    // Overlap("a", "b"), BasisCollision("a"), MalformedWidth("a"),
    // ValueExceedsWidth("a", 5), WordOutOfRange("a", 3)
    [[nodiscard]] std::string debug_text() const;
    friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

struct TransitionError {
    struct Illegal {
        LifecycleState from;
        WriteVerb verb;
        friend bool operator==(const Illegal&, const Illegal&) = default;
    };
    struct RuleViolation {
        std::string message;
        friend bool operator==(const RuleViolation&, const RuleViolation&) = default;
    };
    std::variant<Illegal, RuleViolation> detail;

    // "pending --capture-->" or "safety invariant violation: {rule message}"
    [[nodiscard]] std::string display() const;
    friend bool operator==(const TransitionError&, const TransitionError&) = default;
};

struct WriteError {
    struct UndeclaredField {
        std::string name;
        friend bool operator==(const UndeclaredField&, const UndeclaredField&) = default;
    };
    struct IllegalValue {
        std::string name;
        std::uint64_t value;
        friend bool operator==(const IllegalValue&, const IllegalValue&) = default;
    };
    struct IllegalTransition {
        TransitionError error;
        friend bool operator==(const IllegalTransition&, const IllegalTransition&) = default;
    };
    struct StateVerbMismatch {
        std::string verb;
        friend bool operator==(const StateVerbMismatch&, const StateVerbMismatch&) = default;
    };
    std::variant<UndeclaredField, IllegalValue, IllegalTransition, StateVerbMismatch> detail;

    [[nodiscard]] std::string display() const;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// The rule messages, as they appear inside RuleViolation.
inline constexpr std::string_view kRuleI22 =
    "I-22: secret row cannot be exportable (sensitivity=secret + exportability=public)";
inline constexpr std::string_view kRuleS1 = "S-1: accepted row must have trust >= canonical";
inline constexpr std::string_view kRuleS4 = "S-4: accepted row must have sensitivity <= elevated";
inline constexpr std::string_view kRuleS2Withdrawn = "S-2: withdrawn state must encode state=18";
inline constexpr std::string_view kRuleS2Rejected = "S-2: rejected state must encode state=32";

// The to-state of (verb, from) in the transition table, none when the pair has no entry.
[[nodiscard]] std::optional<LifecycleState> transition_target(WriteVerb verb,
                                                              LifecycleState from) noexcept;

// Internal lookup exposed for tests: the to-state of (from, verb) checked against the
// consistency rules on the new words.
[[nodiscard]] std::expected<LifecycleState, TransitionError> lookup_transition(
    LifecycleState from, WriteVerb verb, const RowState& new_words);

namespace bit_field {

// The five built-in fields of word 0: state, sensitivity, exportability, trust, flags.
[[nodiscard]] std::vector<FieldSpec> row_state_fields();

// Returns the list unchanged when it is a sound layout, else the first error found.
[[nodiscard]] std::expected<std::vector<FieldSpec>, LayoutError> check_layout(
    std::vector<FieldSpec> specs);

// The word with bits offset..offset+width-1 replaced by the low `width` bits of value.
// Panics (std::logic_error) "bit_field::write_field: invalid shift={} width={}" on a width
// of 0 or above 64, or offset + width above 64.
[[nodiscard]] std::uint64_t write_field(std::uint64_t word, std::uint32_t offset,
                                        std::uint32_t width, std::uint64_t value);

// The field's bits shifted down to bit 0; same geometry check, message
// "bit_field::extract_field: invalid shift={} width={}".
[[nodiscard]] std::uint64_t extract_field(std::uint64_t word, std::uint32_t offset,
                                          std::uint32_t width);

// Checks and applies one lifecycle write; nothing is stored here.
[[nodiscard]] std::expected<AuditEvent, WriteError> encode_write(
    const Uuid& estate_uuid, const Uuid& row_id, WriteVerb verb,
    const std::optional<RowState>& before, const std::optional<LatticePair>& before_lattice,
    std::span<const FieldWrite> writes, std::uint64_t after_lattice_anchor,
    std::uint64_t after_lattice_qid, std::span<const FieldSpec> layouts, const HLC& hlc,
    std::string_view actor);

}  // namespace bit_field

}  // namespace rurerivez_ovidov
