/*
 * Turns the manifest's map of text entries into a typed EstateManifest and supplies the default
 * entries. The number and timestamp helpers report no errors upward: a missing or malformed number
 * becomes a fallback, zero or an empty optional. Timestamps are cut into fields by position and
 * converted to milliseconds through civil-date arithmetic. The fallbacks used in reading repeat
 * the literals of the written defaults, so both lists have to change together.
 */
#include "manifest.hpp"
#include "locus_store.hpp"

#include <charconv>

namespace zoviv_ede {

std::optional<std::int64_t> parse_manifest_int(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign has nothing left at this point and is refused like empty text.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // Also stops a second sign: "+-5" has lost its plus by now, and the rest would otherwise parse
    // as -5.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" : "";
  // A leading plus is left out because std::from_chars does not accept one.
  signed_text.append(digits);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Overflow ends here: 9223372036854775808 is out of range, while the same digits with a minus
  // sign fit.
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// A value that is present but does not parse also gives the fallback, so callers cannot tell it
// from a missing key.
std::int64_t manifest_i64(const ManifestEntries& entries, std::string_view key, std::int64_t fallback) {
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return fallback;
  return parse_manifest_int(it->second).value_or(fallback);
}

namespace {
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero, so -1 / 400 gives 0 and is lowered to -1 here.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

std::int64_t unix_seconds_from_civil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                     std::int64_t minute, std::int64_t second) {
  std::int64_t m = 0;
  if (month < 3) {
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the very end of the counted year.
    year -= 1;
    m = month + 9;
  } else {
    m = month - 3;
  }
  const std::int64_t era = floor_div(year, 400);
  // Stays within 0 to 399 for negative years too, thanks to the floored era: year -1 gives era -1
  // and 399 here.
  const std::int64_t yoe = year - era * 400;
  // The term with 153 gives the days before month m, counted from March: 0, 31, 61, 92 and so on.
  // For 1970-01-01 the sum is 584388 + 134685 + 92 - 3 + 306 + 1 - 719469 = 0.
  const std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * m + 2) / 5 + day - 719469;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Returns 0 for a missing or malformed value, which is also the result for the epoch itself.
std::int64_t manifest_timestamp_ms(const ManifestEntries& entries, std::string_view key) {
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return 0;
  const std::string& v = it->second;
  // Keeps the fixed offsets below and the read of v[19] within the string; "2024-05-01T10:20:30Z"
  // has exactly 20 characters.
  if (v.size() < 20) return 0;
  auto number = [&](std::size_t at, std::size_t len) { return parse_manifest_int(std::string_view(v).substr(at, len)); };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return 0;
  std::int64_t millis = 0;
  if (v.size() > 20 && v[19] == '.') {
    std::size_t end = 20;
    while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
    const std::size_t run = end - 20;
    // A dot without digits makes the whole value malformed, not just its fraction.
    if (run == 0) return 0;
    static constexpr std::int64_t kScale[3] = {100, 10, 1};
    // Missing digits count as zeros and those after the third are dropped: ".5" gives 500 and
    // ".1239" gives 123.
    for (std::size_t i = 0; i < run && i < 3; ++i) millis += (v[20 + i] - '0') * kScale[i];
  }
  return unix_seconds_from_civil(*year, *month, *day, *hour, *minute, *second) * 1000 + millis;
}

EstateManifest manifest_from_entries(const ManifestEntries& e) {
  auto text = [&](const char* key) -> std::string {
    auto it = e.find(key);
    return it == e.end() ? std::string() : it->second;
  };
  // An empty stored value counts as missing here, whereas `text` and `optional` pass it through as
  // it is.
  auto nonempty = [&](const char* key, const char* fallback) -> std::string {
    auto it = e.find(key);
    return it == e.end() || it->second.empty() ? std::string(fallback) : it->second;
  };
  auto optional = [&](const char* key) -> std::optional<std::string> {
    auto it = e.find(key);
    if (it == e.end()) return std::nullopt;
    return it->second;
  };
  EstateManifest m;
  m.manifest_version = nonempty("manifest_version", "1.0");
  m.schema_version = nonempty("schema_version", "1.0");
  m.estate_uuid = text("estate_uuid");
  m.estate_name = text("estate_name");
  m.owner_identifier = text("owner_identifier");
  m.lattice_citation = nonempty("lattice_citation", "UDC:2024+Wikidata:2024-Q3");
  m.framework_profile = nonempty("framework_profile", "unspecified_v0");
  m.framework_profile_definition = nonempty("framework_profile_definition", "{}");
  m.zoom_window_low = manifest_i64(e, "zoom_window_low", 0);
  m.zoom_window_high = manifest_i64(e, "zoom_window_high", 99);
  m.access_posture = manifest_i64(e, "access_posture", 0);
  m.provenance_defaults = manifest_i64(e, "provenance_defaults", 0);
  m.active_storage_mode = manifest_i64(e, "active_storage_mode", 8);
  m.tables_present = text("tables_present");
  m.created_at = manifest_timestamp_ms(e, "created_at");
  m.last_modified = manifest_timestamp_ms(e, "last_modified");
  m.bitmap_layout_version = nonempty("bitmap_layout_version", "v1.0");
  m.provenance_bitmap_version = nonempty("provenance_bitmap_version", "v1.0");
  m.federation_group_id = optional("federation_group_id");
  m.mining_patterns_hash = optional("mining_patterns_hash");
  m.tiny_model_id = optional("tiny_model_id");
  // A stored size that does not parse leaves this field empty without affecting the rest of the
  // manifest.
  if (auto size = optional("tiny_model_training_corpus_size")) m.tiny_model_training_corpus_size = parse_manifest_int(*size);
  m.operational_bitmap_layouts = optional("operational_bitmap_layouts");
  m.ed25519_public_key = optional("ed25519_public_key");
  m.ed25519_private_key_wrapped = optional("ed25519_private_key_wrapped");
  return m;
}

// Optional keys such as federation_group_id are left out, so they read back as absent until
// something writes them. `created_text` must have the layout that manifest_timestamp_ms expects,
// or both times read back as 0.
std::vector<std::pair<std::string, std::string>> manifest_defaults(const std::string& estate_uuid,
                                                                   const std::string& created_text) {
  return {
      {"manifest_version", "1.0"},
      {"schema_version", "1.0"},
      {"estate_uuid", estate_uuid},
      {"estate_name", ""},
      {"owner_identifier", ""},
      {"lattice_citation", "UDC:2024+Wikidata:2024-Q3"},
      {"framework_profile", "unspecified_v0"},
      {"framework_profile_definition", "{}"},
      {"zoom_window_low", "0"},
      {"zoom_window_high", "99"},
      {"access_posture", "0"},
      {"provenance_defaults", "0"},
      {"active_storage_mode", "8"},
      {"tables_present", ""},
      {"created_at", created_text},
      {"last_modified", created_text},
      {"bitmap_layout_version", "v1.0"},
      {"provenance_bitmap_version", "v1.0"},
  };
}

}  // namespace zoviv_ede
