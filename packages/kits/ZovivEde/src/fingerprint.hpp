#pragma once
// The drawer fingerprint: four block inputs from a drawer's words, class digits, QID
// closure, lineage, event week and origin fields, projected through the estate's family.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DezaradudIrodo/hyperplane.hpp"
#include "locus_store.hpp"
#include "ZovivEde/records.hpp"

namespace zoviv_ede {

// The 32-byte seed of an estate's family: splitmix64 finalised words of fnv1a64("GLfp-base:" + text).
std::array<std::uint8_t, 32> glfp_base_hash(std::string_view text);
GlfpFamily make_glfp_family(const Uuid& estate);

// The first n ASCII digits of a text, in order.
std::string keep_ascii_digits(std::string_view text, std::size_t n);
// The 16-bit hash of the QID's ancestors joined by "|"; 0 when it has none.
std::uint16_t closure_hash(std::string_view qid);
// The same over a given ancestor list (numeric QID order).
std::uint16_t closure_hash_of(const std::vector<std::string>& ancestors);

// The four block inputs (exposed for test vectors).
std::array<dezaradud_irodo::BlockInput, 4> drawer_block_inputs(const Drawer& d, std::string_view namespace_text);
Fingerprint256 drawer_fingerprint(const Drawer& d, const GlfpFamily& family);

// One byte (0 or 1) per bucket, oldest first: whether any pair in the bucket has bit `bit` set.
std::vector<std::uint8_t> bucket_fingerprint_bits(std::int64_t end, std::uint64_t count, std::int64_t length,
                                                  std::uint32_t bit,
                                                  const std::vector<std::pair<std::int64_t, Fingerprint256>>& pairs);

}  // namespace zoviv_ede
