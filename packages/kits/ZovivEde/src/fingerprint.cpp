/*
 * Reduces a drawer to four 64-bit-block inputs, projects them to a 256-bit fingerprint, and turns
 * timed fingerprints into flags for one chosen bit. The estate's id text is used twice:
 * make_glfp_family seeds the hyperplanes from it, and drawer_fingerprint feeds the same text into
 * the fourth block. A family therefore has to be built before any drawer is fingerprinted, and
 * fingerprints from different families are not comparable.
 */
#include "fingerprint.hpp"

#include "DezaradudIrodo/simhash.hpp"
#include "DezaradudIrodo/splitmix.hpp"
#include "RazozuzAre/lattice.hpp"
#include "RurerivezOvidov/bit_field.hpp"

namespace zoviv_ede {

namespace {

using dezaradud_irodo::BlockInput;
using dezaradud_irodo::fnv1a64;

constexpr std::int64_t kWeekEpoch = 1577836800;  // 2020-01-01T00:00:00Z
constexpr std::int64_t kWeekSeconds = 604800;

// The cast keeps only the low 16 bits of the 64-bit hash, so different texts can share a value.
std::uint16_t hash16(std::string_view s) { return static_cast<std::uint16_t>(fnv1a64(s)); }
std::uint8_t hash8(std::string_view s) { return static_cast<std::uint8_t>(fnv1a64(s)); }

// C++ division truncates toward zero, so a negative quotient with a remainder is moved down by
// one: -1500 / 1000 gives -1, remainder -500, and the result is -2. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint64_t field(std::uint64_t word, std::uint32_t offset, std::uint32_t width) {
  return rurerivez_ovidov::bit_field::extract_field(word, offset, width);
}

}  // namespace

std::array<std::uint8_t, 32> glfp_base_hash(std::string_view text) {
  std::string input = "GLfp-base:";
  input.append(text);
  const std::uint64_t h = fnv1a64(std::string_view(input));
  std::array<std::uint8_t, 32> out{};
  // Word k fills bytes 8(k-1) to 8(k-1)+7, lowest byte first, so k = 2 writes bytes 8 to 15.
  // Shifting out the bytes makes the seed the same on any host byte order.
  for (std::uint64_t k = 1; k <= 4; ++k) {
    const std::uint64_t z = dezaradud_irodo::splitmix64_mix(h + k * dezaradud_irodo::kSplitMixGamma);
    for (std::size_t b = 0; b < 8; ++b) out[8 * (k - 1) + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

GlfpFamily make_glfp_family(const Uuid& estate) {
  GlfpFamily f;
  f.namespace_text = estate.to_string();
  f.family = dezaradud_irodo::HyperplaneFamily::from_seed(glfp_base_hash(f.namespace_text), 1.0);
  return f;
}

std::string keep_ascii_digits(std::string_view text, std::size_t n) {
  std::string out;
  // Other characters are skipped rather than ending the scan, so "621.38" with n = 4 gives "6213".
  // A text with fewer digits gives a shorter result, without padding.
  for (char c : text) {
    if (out.size() >= n) break;
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::uint16_t closure_hash(std::string_view qid) { return closure_hash_of(lattice::qid_closure(qid)); }

std::uint16_t closure_hash_of(const std::vector<std::string>& ancestors) {
  if (ancestors.empty()) return 0;
  std::string joined;
  // The order of the list is part of the hash: the same ancestors in another order give another
  // joined text.
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    if (i) joined.push_back('|');
    joined += ancestors[i];
  }
  return hash16(joined);
}

std::array<BlockInput, 4> drawer_block_inputs(const Drawer& d, std::string_view namespace_text) {
  // A missing QID and a stored empty one both become an empty view, so they give the same second
  // block.
  const std::string_view qid = d.wikidataQID ? std::string_view(*d.wikidataQID) : std::string_view();
  const std::string digits = keep_ascii_digits(d.udcCode, 4);

  const std::int64_t s = floor_div(d.eventTime, 1000);
  // Times up to the epoch count as week 0, the same as the first week after it. An eventTime of
  // 1578441600000 is 1578441600 seconds, 604800 past the epoch, so week 1.
  const std::int64_t weeks = s > kWeekEpoch ? floor_div(s - kWeekEpoch, kWeekSeconds) : 0;

  const std::uint64_t channel = field(d.provenance, 6, 6);
  const std::uint64_t source_type = field(d.provenance, 0, 6);
  const std::uint64_t capture_channel = field(d.operationalBitmap, 0, 6);
  const std::uint64_t sensitivity = field(d.provenance, 30, 6);
  // Codes outside the accepted sets go into the fourth block as 0, so channel 12 packs like
  // channel 0 while 15 stays 15. The first block still carries the unfiltered words.
  const bool channel_ok = (channel >= 1 && channel <= 8) || channel == 15 || channel == 16;
  const bool source_ok = source_type >= 1 && source_type <= 9;
  const bool capture_ok = capture_channel >= 1 && capture_channel <= 5;
  const bool sensitivity_ok = sensitivity == 16 || sensitivity == 32 || sensitivity == 48;

  return {
      BlockInput::from_words3(d.adjectiveBitmap, d.operationalBitmap, d.provenance),
      BlockInput::pack_16_16_32(hash16(digits), hash16(qid), closure_hash(qid)),
      BlockInput::pack_16_8_8_8_24(hash16(d.lineageID.to_string()), static_cast<std::uint8_t>(weeks & 0xFF), 0, 0, 0),
      BlockInput::pack_6_6_6_6_8_32(static_cast<std::uint8_t>(channel_ok ? channel : 0),
                                    static_cast<std::uint8_t>(source_ok ? source_type : 0),
                                    static_cast<std::uint8_t>(capture_ok ? capture_channel : 0),
                                    static_cast<std::uint8_t>(sensitivity_ok ? sensitivity : 0),
                                    hash8(namespace_text), 0),
  };
}

Fingerprint256 drawer_fingerprint(const Drawer& d, const GlfpFamily& family) {
  return family.family.fingerprint(drawer_block_inputs(d, family.namespace_text));
}

std::vector<std::uint8_t> bucket_fingerprint_bits(std::int64_t end, std::uint64_t count, std::int64_t length,
                                                  std::uint32_t bit,
                                                  const std::vector<std::pair<std::int64_t, Fingerprint256>>& pairs) {
  std::vector<std::uint8_t> out;
  out.reserve(count);
  const auto n = static_cast<std::int64_t>(count);
  const std::uint32_t block = bit / 64;
  // Bit 70, for example, is bit 6 of word 1. The caller must keep the bit below 256, since a
  // fingerprint has four words.
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  for (std::int64_t i = 0; i < n; ++i) {
    // Buckets are counted back from the end: with end 100, count 4 and length 10 they start at 60,
    // 70, 80 and 90. The length must use the same unit as the pair times.
    const std::int64_t start = end + (i - n) * length;
    const bool last = i == n - 1;
    const std::int64_t stop = end + (i + 1 - n) * length;
    std::uint8_t flag = 0;
    for (const auto& [time, fp] : pairs) {
      // Buckets are half-open so a time on a boundary falls in one bucket only; the last one also
      // takes a time equal to the end. The pairs need no sorting, because each bucket scans them
      // until its first hit.
      const bool inside = time >= start && (last ? time <= end : time < stop);
      if (inside && (fp.words()[block] & mask) != 0) {
        flag = 1;
        break;
      }
    }
    out.push_back(flag);
  }
  return out;
}

}  // namespace zoviv_ede
