#pragma once
// Reading the manifest's text entries into typed values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZovivEde/records.hpp"

namespace zoviv_ede {

using ManifestEntries = std::map<std::string, std::string>;

// A signed decimal: one optional sign, one or more ASCII digits, nothing else, in range.
std::optional<std::int64_t> parse_manifest_int(std::string_view text);
std::int64_t manifest_i64(const ManifestEntries& entries, std::string_view key, std::int64_t fallback);
std::int64_t manifest_timestamp_ms(const ManifestEntries& entries, std::string_view key);
// Proleptic Gregorian, no range check on any argument.
std::int64_t unix_seconds_from_civil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                     std::int64_t minute, std::int64_t second);
EstateManifest manifest_from_entries(const ManifestEntries& entries);
// The eighteen keys the constructor writes when missing, in order.
std::vector<std::pair<std::string, std::string>> manifest_defaults(const std::string& estate_uuid,
                                                                   const std::string& created_text);

}  // namespace zoviv_ede
