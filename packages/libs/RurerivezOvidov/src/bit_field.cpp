/*
 * Turns one lifecycle write into a row's new packed words and an audit event, or into an error
 * that says why it was refused. encode_write leads: it checks the requested fields against the
 * built-in and caller-declared ones, applies them to a copy of the old words, and then tests the
 * result against the transition table and the consistency rules. Caller layouts should pass
 * check_layout first, because encode_write does not look for overlapping fields. Refusals come
 * back as std::expected values, while impossible field geometry throws std::logic_error. The only
 * shared state is constant tables.
 */
#include "RurerivezOvidov/bit_field.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "RurerivezOvidov/sha256.hpp"

namespace rurerivez_ovidov {

namespace {

constexpr std::uint8_t kWordCount = 3;

// Built-in field geometry of word 0.
constexpr std::uint32_t kStateOffset = 0;
// The fields lie back to back: state in bits 0-5, sensitivity 6-11, exportability 12-17, trust
// 18-23 and flags 24-26. Bits 27-63 of word 0 are left for caller-declared fields.
constexpr std::uint32_t kSensitivityOffset = 6;
constexpr std::uint32_t kExportabilityOffset = 12;
constexpr std::uint32_t kTrustOffset = 18;
constexpr std::uint32_t kFlagsOffset = 24;
constexpr std::uint32_t kSixBits = 6;

// Raw field values that the rules compare as numbers, so the order of the codes matters: of the
// sensitivities 0, 16, 32 and 48 an accepted row may have the first two, and of the trusts 0 to 6
// it needs 3 or more.
constexpr std::uint64_t kSensitivityElevated = 16;
constexpr std::uint64_t kSensitivitySecret = 48;
constexpr std::uint64_t kExportabilityPublic = 32;
constexpr std::uint64_t kTrustCanonical = 3;

// Offset and width are 32-bit; their sum is taken in 64 bits so that a huge offset cannot
// wrap around into an apparently valid field.
bool geometry_ok(std::uint32_t offset, std::uint32_t width) noexcept {
    return width >= 1 && width <= 64 &&
           static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(width) <= 64;
}

// Needs geometry that geometry_ok has passed, since a shift by 64 or more is undefined; width 64
// gets its own branch for the same reason. Offset 6 and width 6 give 63 << 6 = 0xFC0.
std::uint64_t field_mask(std::uint32_t offset, std::uint32_t width) noexcept {
    const std::uint64_t low = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return low << offset;
}

// Values of a field must lie below 2^width, and below 2^63 - 1 for widths 63 and 64 (the
// stored words travel through signed 64-bit columns).
bool value_fits(std::uint64_t value, std::uint32_t width) noexcept {
    // The strict comparison makes 2^63 - 2 the largest value accepted at widths 63 and 64. The
    // branch also keeps the shift below from reaching 64. At width 6, 63 passes and 64 does not.
    if (width >= 63) {
        return value < (std::uint64_t{1} << 63) - 1;
    }
    return value < (std::uint64_t{1} << width);
}

// Reads word 0 with a fixed width of six bits, which suits state, sensitivity, exportability and
// trust but not the three-bit flags.
std::uint64_t field_of(const RowState& words, std::uint32_t offset) {
    return bit_field::extract_field(words[0], offset, kSixBits);
}

using Table = std::array<std::array<std::optional<LifecycleState>, 64>, kVerbCount>;

// Indexed by verb, then by raw state value. The inner size of 64 covers whatever a six-bit state
// field can hold, and an empty slot means the verb is illegal from that state.
const Table& transition_table() {
    // Built once on first use (thread-safe static initialisation), read-only afterwards.
    static const Table table = [] {
        using S = LifecycleState;
        using V = WriteVerb;
        struct Entry {
            S from;
            V verb;
            S to;
        };
        // No entry starts from Accepted or Tombstoned, so a row in either state refuses every
        // verb. Capture has no entry either, which keeps it from being used on an existing row.
        // Each (from, verb) pair may appear once; a second entry would silently replace the first.
        static constexpr Entry kEntries[] = {
            {S::Pending, V::Observe, S::Active},
            {S::Pending, V::Reject, S::Rejected},
            {S::Pending, V::Retract, S::Withdrawn},
            {S::Pending, V::Expire, S::Expired},
            {S::Pending, V::Contest, S::Contested},
            {S::Pending, V::Tombstone, S::Tombstoned},
            {S::Active, V::Mutate, S::Active},
            {S::Active, V::Promote, S::Accepted},
            {S::Active, V::Retract, S::Withdrawn},
            {S::Active, V::Supersede, S::Superseded},
            {S::Active, V::Decay, S::Decayed},
            {S::Active, V::Expire, S::Expired},
            {S::Active, V::Contest, S::Contested},
            {S::Active, V::Tombstone, S::Tombstoned},
            {S::Contested, V::ResolveContest, S::Active},
            {S::Contested, V::Reject, S::Rejected},
            {S::Contested, V::Retract, S::Withdrawn},
            {S::Contested, V::Tombstone, S::Tombstoned},
            {S::Decayed, V::Observe, S::Active},
            {S::Decayed, V::Expire, S::Expired},
            {S::Decayed, V::Tombstone, S::Tombstoned},
            {S::Superseded, V::Observe, S::Active},
            {S::Superseded, V::Tombstone, S::Tombstoned},
            {S::Withdrawn, V::Observe, S::Active},
            {S::Withdrawn, V::Tombstone, S::Tombstoned},
            {S::Expired, V::Observe, S::Active},
            {S::Expired, V::Tombstone, S::Tombstoned},
            {S::Rejected, V::Tombstone, S::Tombstoned},
        };
        Table t{};
        for (const Entry& e : kEntries) {
            t[static_cast<std::size_t>(e.verb)][static_cast<std::size_t>(e.from)] = e.to;
        }
        return t;
    }();
    return table;
}

// Kept apart from rule_violation because a newly captured row is held to this rule alone.
// Sensitivity 48 together with exportability 32 breaks it; either value on its own does not.
std::optional<std::string_view> i22_violation(const RowState& words) {
    if (field_of(words, kSensitivityOffset) == kSensitivitySecret &&
        field_of(words, kExportabilityOffset) == kExportabilityPublic) {
        return kRuleI22;
    }
    return std::nullopt;
}

// Judges the new words by the state the table leads to and reports the first broken rule. I-22
// comes first for every target, so a secret, public row being promoted reports I-22 and not S-4.
std::optional<std::string_view> rule_violation(LifecycleState to, const RowState& words) {
    if (auto v = i22_violation(words)) {
        return v;
    }
    const std::uint64_t state = field_of(words, kStateOffset);
    switch (to) {
        case LifecycleState::Accepted:
            if (field_of(words, kTrustOffset) < kTrustCanonical) {
                return kRuleS1;
            }
            if (field_of(words, kSensitivityOffset) > kSensitivityElevated) {
                return kRuleS4;
            }
            break;
        case LifecycleState::Withdrawn:
            // This catches a retract whose writes left out the state, so it surfaces as a rule
            // violation. The same omission with a decay gets past these rules and ends as a
            // StateVerbMismatch in encode_write.
            if (state != static_cast<std::uint64_t>(LifecycleState::Withdrawn)) {
                return kRuleS2Withdrawn;
            }
            break;
        case LifecycleState::Rejected:
            if (state != static_cast<std::uint64_t>(LifecycleState::Rejected)) {
                return kRuleS2Rejected;
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Names and allowed values are ignored, so a write may call a field by another name and still
// match it.
bool same_geometry(const FieldSpec& a, const FieldSpec& b) noexcept {
    return a.word == b.word && a.offset == b.offset && a.width == b.width;
}

// Comparing masks finds partial overlaps that equal geometry would miss: bits 4-7 and bits 6-11 of
// one word share bits 6 and 7. Both fields must already have valid geometry.
bool masks_share_bit(const FieldSpec& a, const FieldSpec& b) noexcept {
    return a.word == b.word &&
           (field_mask(a.offset, a.width) & field_mask(b.offset, b.width)) != 0;
}

WriteError illegal_transition(TransitionError e) {
    return WriteError{WriteError::IllegalTransition{std::move(e)}};
}

}  // namespace

std::string_view to_string(LifecycleState state) noexcept {
    switch (state) {
        case LifecycleState::Active: return "active";
        case LifecycleState::Pending: return "pending";
        case LifecycleState::Contested: return "contested";
        case LifecycleState::Accepted: return "accepted";
        case LifecycleState::Superseded: return "superseded";
        case LifecycleState::Decayed: return "decayed";
        case LifecycleState::Withdrawn: return "withdrawn";
        case LifecycleState::Expired: return "expired";
        case LifecycleState::Rejected: return "rejected";
        case LifecycleState::Tombstoned: return "tombstoned";
    }
    return "unknown";
}

// The codes have gaps, from 3 to 16 and from 19 to 32, so a range check would not do. A value such
// as 4 fits the field but gives none.
std::optional<LifecycleState> lifecycle_state_from(std::uint64_t value) noexcept {
    for (LifecycleState s : kAllStates) {
        if (static_cast<std::uint64_t>(s) == value) {
            return s;
        }
    }
    return std::nullopt;
}

// These spellings go into the audit event and into write_event_id, so changing one changes the
// input from which event ids are computed.
std::string_view to_string(WriteVerb verb) noexcept {
    switch (verb) {
        case WriteVerb::Capture: return "capture";
        case WriteVerb::Observe: return "observe";
        case WriteVerb::Mutate: return "mutate";
        case WriteVerb::Retract: return "retract";
        case WriteVerb::Promote: return "promote";
        case WriteVerb::Reject: return "reject";
        case WriteVerb::Supersede: return "supersede";
        case WriteVerb::Decay: return "decay";
        case WriteVerb::Expire: return "expire";
        case WriteVerb::Contest: return "contest";
        case WriteVerb::ResolveContest: return "resolveContest";
        case WriteVerb::Tombstone: return "tombstone";
    }
    return "unknown";
}

// An empty list does not forbid everything: it leaves the set empty, which means that any value
// fitting the width is allowed.
FieldSpec FieldSpec::with_values(std::uint8_t word, std::uint32_t offset, std::uint32_t width,
                                 std::string_view name, std::span<const std::uint64_t> values) {
    FieldSpec spec(word, offset, width, name);
    spec.values.insert(values.begin(), values.end());
    return spec;
}

std::string LayoutError::debug_text() const {
    switch (kind) {
        case Kind::Overlap: return fmt::format("Overlap(\"{}\", \"{}\")", first, second);
        case Kind::BasisCollision: return fmt::format("BasisCollision(\"{}\")", first);
        case Kind::MalformedWidth: return fmt::format("MalformedWidth(\"{}\")", first);
        case Kind::ValueExceedsWidth:
            return fmt::format("ValueExceedsWidth(\"{}\", {})", first, value);
        case Kind::WordOutOfRange: return fmt::format("WordOutOfRange(\"{}\", {})", first, value);
    }
    return "LayoutError";
}

std::string TransitionError::display() const {
    if (const auto* illegal = std::get_if<Illegal>(&detail)) {
        return fmt::format("{} --{}-->", to_string(illegal->from), to_string(illegal->verb));
    }
    return fmt::format("safety invariant violation: {}", std::get<RuleViolation>(detail).message);
}

// The branches must be if constexpr because each alternative has different members. The last one
// takes whatever is left, now StateVerbMismatch. A refused transition nests its own text, as in
// "illegal state transition: accepted --promote-->".
std::string WriteError::display() const {
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, UndeclaredField>) {
                return fmt::format("undeclared field '{}' in write request", d.name);
            } else if constexpr (std::is_same_v<T, IllegalValue>) {
                return fmt::format("illegal value {} for field '{}'", d.value, d.name);
            } else if constexpr (std::is_same_v<T, IllegalTransition>) {
                return fmt::format("illegal state transition: {}", d.error.display());
            } else {
                return fmt::format("state encoded in write is inconsistent with verb '{}'", d.verb);
            }
        },
        detail);
}

std::optional<LifecycleState> transition_target(WriteVerb verb, LifecycleState from) noexcept {
    const auto v = static_cast<std::size_t>(verb);
    const auto f = static_cast<std::size_t>(from);
    // An enum can hold a number that names none of its members, so both indexes are checked before
    // the array access. (Observe, Decayed) gives Active; (Capture, Active) gives none.
    if (v >= kVerbCount || f >= 64) {
        return std::nullopt;
    }
    return transition_table()[v][f];
}

// The table is asked first, so an illegal pair is reported as such even when the words also break
// a rule. Success does not prove that the words carry the returned state; encode_write compares
// that itself.
std::expected<LifecycleState, TransitionError> lookup_transition(LifecycleState from,
                                                                 WriteVerb verb,
                                                                 const RowState& new_words) {
    const auto to = transition_target(verb, from);
    if (!to) {
        return std::unexpected(TransitionError{TransitionError::Illegal{from, verb}});
    }
    if (auto rule = rule_violation(*to, new_words)) {
        return std::unexpected(TransitionError{TransitionError::RuleViolation{std::string(*rule)}});
    }
    return *to;
}

namespace bit_field {

std::vector<FieldSpec> row_state_fields() {
    // These literals repeat the LifecycleState codes. A new state has to be added here as well as
    // to kAllStates, or encode_write refuses it as an illegal value.
    static constexpr std::uint64_t kStates[] = {0, 1, 2, 3, 16, 17, 18, 19, 32, 33};
    static constexpr std::uint64_t kSensitivities[] = {0, 16, 32, 48};
    static constexpr std::uint64_t kExportabilities[] = {0, 32};
    static constexpr std::uint64_t kTrusts[] = {0, 1, 2, 3, 4, 5, 6};
    std::vector<FieldSpec> fields;
    fields.reserve(5);
    fields.push_back(FieldSpec::with_values(0, kStateOffset, kSixBits, "state", kStates));
    fields.push_back(
        FieldSpec::with_values(0, kSensitivityOffset, kSixBits, "sensitivity", kSensitivities));
    fields.push_back(FieldSpec::with_values(0, kExportabilityOffset, kSixBits, "exportability",
                                            kExportabilities));
    fields.push_back(FieldSpec::with_values(0, kTrustOffset, kSixBits, "trust", kTrusts));
    // No value list, so all of 0 to 7 are allowed.
    fields.emplace_back(0, kFlagsOffset, 3, "flags");
    return fields;
}

// Expects the caller's own fields only: passing the result of row_state_fields gives
// BasisCollision("state"). The first loop finishes for all specs before any masks are compared,
// because field_mask relies on valid geometry. A malformed field late in the list is therefore
// reported ahead of an earlier overlap.
std::expected<std::vector<FieldSpec>, LayoutError> check_layout(std::vector<FieldSpec> specs) {
    using Kind = LayoutError::Kind;
    for (const FieldSpec& spec : specs) {
        // A field outside the three words would later be written past the row's words.
        if (spec.word >= kWordCount) {
            return std::unexpected(LayoutError{Kind::WordOutOfRange, spec.name, {}, spec.word});
        }
        if (!geometry_ok(spec.offset, spec.width)) {
            return std::unexpected(LayoutError{Kind::MalformedWidth, spec.name, {}, 0});
        }
        for (std::uint64_t v : spec.values) {
            // encode_write applies the same limit, so a listed value that fails here could never
            // be written.
            if (!value_fits(v, spec.width)) {
                return std::unexpected(LayoutError{Kind::ValueExceedsWidth, spec.name, {}, v});
            }
        }
    }
    const auto builtins = row_state_fields();
    for (const FieldSpec& spec : specs) {
        for (const FieldSpec& b : builtins) {
            if (masks_share_bit(spec, b)) {
                return std::unexpected(LayoutError{Kind::BasisCollision, spec.name, {}, 0});
            }
        }
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Starting at i + 1 compares each pair once and keeps a field from colliding with itself;
        // the error names the earlier field first.
        for (std::size_t j = i + 1; j < specs.size(); ++j) {
            if (masks_share_bit(specs[i], specs[j])) {
                return std::unexpected(
                    LayoutError{Kind::Overlap, specs[i].name, specs[j].name, 0});
            }
        }
    }
    return specs;
}

std::uint64_t write_field(std::uint64_t word, std::uint32_t offset, std::uint32_t width,
                          std::uint64_t value) {
    if (!geometry_ok(offset, width)) {
        throw std::logic_error(
            fmt::format("bit_field::write_field: invalid shift={} width={}", offset, width));
    }
    const std::uint64_t mask = field_mask(offset, width);
    // Clears the field, then masks the shifted value so that excess bits cannot reach a neighbour.
    // At offset 6 and width 6, 48 is stored as 3072, while 65 would be cut to 1 without an error.
    // Refusing such values is left to the caller, as encode_write does.
    return (word & ~mask) | ((value << offset) & mask);
}

std::uint64_t extract_field(std::uint64_t word, std::uint32_t offset, std::uint32_t width) {
    if (!geometry_ok(offset, width)) {
        throw std::logic_error(
            fmt::format("bit_field::extract_field: invalid shift={} width={}", offset, width));
    }
    // The reverse of write_field: masking 3072 with 0xFC0 and shifting right by 6 gives 48 again.
    return (word & field_mask(offset, width)) >> offset;
}

// An empty `before` means a new row, which starts from zero words and can only be captured. An
// existing row can only take verbs listed in the transition table. The caller must supply the new
// state as one of the writes whenever it changes, since the verb alone does not set it.
std::expected<AuditEvent, WriteError> encode_write(
    const Uuid& estate_uuid, const Uuid& row_id, WriteVerb verb,
    const std::optional<RowState>& before, const std::optional<LatticePair>& before_lattice,
    std::span<const FieldWrite> writes, std::uint64_t after_lattice_anchor,
    std::uint64_t after_lattice_qid, std::span<const FieldSpec> layouts, const HLC& hlc,
    std::string_view actor) {
    const auto builtins = row_state_fields();
    // Built-in fields are searched first, so a layout entry with the same geometry cannot widen
    // the values allowed for state or trust.
    const auto find_declared = [&](const FieldSpec& w) -> const FieldSpec* {
        for (const FieldSpec& b : builtins) {
            if (same_geometry(b, w)) {
                return &b;
            }
        }
        for (const FieldSpec& l : layouts) {
            if (same_geometry(l, w)) {
                return &l;
            }
        }
        return nullptr;
    };

    // 1. Every write must name a declared field and carry a value it allows.
    for (const FieldWrite& w : writes) {
        const FieldSpec* declared = find_declared(w.field);
        if (declared == nullptr) {
            return std::unexpected(WriteError{WriteError::UndeclaredField{w.field.name}});
        }
        // Width and allowed values come from the declaration; any value set inside the write's own
        // field is ignored. State 5 fits six bits but is not listed, so it gives
        // IllegalValue("state", 5).
        if (!value_fits(w.value, declared->width) ||
            (!declared->values.empty() && !declared->values.contains(w.value))) {
            return std::unexpected(WriteError{WriteError::IllegalValue{declared->name, w.value}});
        }
    }

    // 2. Apply in list order; the later of two writes to one field wins.
    RowState words = before.value_or(RowState{0, 0, 0});
    // Bits that no write covers keep their old value, in all three words.
    for (const FieldWrite& w : writes) {
        if (w.field.word >= kWordCount) {
            // Only reachable with layouts that never went through check_layout.
            throw std::logic_error(
                fmt::format("bit_field::write_field: invalid word={}", w.field.word));
        }
        words[w.field.word] = write_field(words[w.field.word], w.field.offset, w.field.width,
                                          w.value);
    }

    // 3. An unknown stored state reads as active.
    const LifecycleState from = before
                                    ? lifecycle_state_from(field_of(*before, kStateOffset))
                                          .value_or(LifecycleState::Active)
                                    : LifecycleState::Active;
    // Read after the writes are applied, so without a state write it is still the old raw value. A
    // stored state of 5 counts as active for the lookup but stays 5 here, so a mutate on that row
    // must write state 0 to succeed.
    const std::uint64_t new_state = field_of(words, kStateOffset);
    const auto mismatch = [&] {
        return std::unexpected(WriteError{WriteError::StateVerbMismatch{std::string(to_string(verb))}});
    };

    if (!before) {
        // 4. A new row is captured as active or pending and held to I-22 only.
        const bool state_ok = new_state == static_cast<std::uint64_t>(LifecycleState::Active) ||
                              new_state == static_cast<std::uint64_t>(LifecycleState::Pending);
        // With no state write the words hold 0, which is active, so a plain capture passes. Any
        // other verb on a missing row fails here, as does a capture that writes, say, accepted.
        if (!state_ok || verb != WriteVerb::Capture) {
            return mismatch();
        }
        if (auto v = i22_violation(words)) {
            return std::unexpected(
                illegal_transition(TransitionError{TransitionError::RuleViolation{std::string(*v)}}));
        }
    } else {
        // 5. An existing row moves along the transition table under the consistency rules.
        auto to = lookup_transition(from, verb, words);
        // An illegal pair and a broken rule both arrive here and leave as IllegalTransition; the
        // nested error tells them apart.
        if (!to) {
            return std::unexpected(illegal_transition(std::move(to.error())));
        }
        // The table's answer is compared, not stored. Decaying an active row without writing the
        // state gives target 17 against a new state of 0, which is a mismatch.
        if (new_state != static_cast<std::uint64_t>(*to)) {
            return mismatch();
        }
    }

    AuditEvent event;
    // Uses the words after the writes, so it has to follow all the steps above. The old words, the
    // old lattice pair and the actor are not passed in, so calls that differ only in those get the
    // same id.
    event.event_id = write_event_id(estate_uuid, row_id, hlc, to_string(verb), words,
                                    after_lattice_anchor, after_lattice_qid);
    event.hlc = hlc;
    event.estate_uuid = estate_uuid;
    event.row_id = row_id;
    event.verb = std::string(to_string(verb));
    // Stays empty for a captured row, which lets a reader of the event tell a new row from a
    // changed one.
    event.before = before;
    event.after = words;
    event.before_lattice = before_lattice;
    event.after_lattice_anchor = after_lattice_anchor;
    event.after_lattice_qid = after_lattice_qid;
    event.actor = std::string(actor);
    event.reason = std::nullopt;
    return event;
}

}  // namespace bit_field

}  // namespace rurerivez_ovidov
