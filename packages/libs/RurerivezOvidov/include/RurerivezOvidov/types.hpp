#pragma once
// Value types shared by the row-state encoder and the digests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <Uuid/uuid.hpp>

namespace rurerivez_ovidov {

// 128-bit ids (estates, rows, events) are uuids: their big-endian bytes are the uuid bytes.
using Uuid = uuid::Uuid;

// A 32-byte SHA-256 digest in its standard byte order.
using Digest = std::array<std::uint8_t, 32>;

// Hybrid logical clock stamp of a write; hashed as its three fields in order, little-endian.
struct HLC {
    std::uint64_t physical_time = 0;
    std::uint32_t logical_count = 0;
    std::uint32_t node_id = 0;

    friend constexpr auto operator<=>(const HLC&, const HLC&) = default;
};

// The three packed words of a row: adjective (0), operational (1), provenance (2).
using RowState = std::array<std::uint64_t, 3>;

// (lattice anchor hash, lattice QID hash); 0 as QID hash stands for no QID.
using LatticePair = std::pair<std::uint64_t, std::uint64_t>;

// One lifecycle write as the audit log records it.
struct AuditEvent {
    Uuid event_id;
    HLC hlc;
    Uuid estate_uuid;
    Uuid row_id;
    std::string verb;
    std::optional<RowState> before;
    RowState after{};
    std::optional<LatticePair> before_lattice;
    std::uint64_t after_lattice_anchor = 0;
    std::uint64_t after_lattice_qid = 0;
    std::string actor;
    std::optional<std::string> reason;

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

}  // namespace rurerivez_ovidov
