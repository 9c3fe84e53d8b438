/*
 * Turns observed texts into sums of neighbour index vectors held per token, and reads, writes or
 * encodes from those sums. Observing only queues additions in the map's vectors and lists the
 * touched ones in a shared dirty list. Each const reader runs the flush first, so what it encodes
 * or serialises includes everything queued.
 */
#include "random_indexing_core.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "CorpusKit/text.hpp"

namespace corpus_providers::detail {

void RandomIndexingState::observe(std::string_view text) {
  auto tokens = corpus_kit::tokenize(text);
  const std::size_t n = tokens.size();
  if (n < 2) return;  // a token needs at least one neighbour
  std::vector<IndexVector> iv(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The tokenizer lower-cases already; ICU is asked only for what it left unusual.
    if (!is_lower_ascii(tokens[j])) tokens[j] = lower(tokens[j]);
    iv[j] = random_index_vector_lowered(tokens[j]);
  }
  std::array<const IndexVector*, 8> near{};
  for (std::size_t j = 0; j < n; ++j) {
    // The window is clamped at both ends, here by a test because j - 4 would wrap below zero. With
    // n = 10 and j = 6 it runs from 2 to 9, leaving 7 neighbours; 8 is the most that fit around
    // one token.
    const std::size_t lo = j >= 4 ? j - 4 : 0;
    const std::size_t hi = std::min(n - 1, j + 4);
    std::size_t m = 0;
    for (std::size_t k = lo; k <= hi; ++k) {
      if (k != j) near[m++] = &iv[k];
    }
    auto& ctx = context[tokens[j]];
    const bool was_pending = ctx.has_pending();
    const std::size_t queued = ctx.add_later(std::span<const IndexVector* const>(near.data(), m));
    // A vector enters the list only when it goes from nothing queued to something queued, so it is
    // listed once. The stored pointer survives later insertions because rehashing an unordered_map
    // does not move its elements.
    if (queued && !was_pending) dirty.push_back(&ctx);
    pending_entries += queued;
  }
  // Queued entries take 2 bytes each: fold them in before they outgrow the vectors.
  if (pending_entries > (std::size_t{8} << 20)) flush();
}

void RandomIndexingState::flush() const {
  std::lock_guard lock(flush_mutex);
  // Tested under the lock, so a reader arriving during another's flush waits and then finds
  // nothing left to do.
  if (dirty.empty()) return;
  SparseVec::Scratch scratch;
  for (auto* v : dirty) v->flush(scratch);
  dirty.clear();
  pending_entries = 0;
}

Encoded RandomIndexingState::encode_text(std::string_view text) const {
  flush();
  return encode_sum(context, text);
}

Blob RandomIndexingState::encode(std::string_view magic4) const {
  flush();
  return encode_rows(magic4, id, version, seed, context);
}

corpus_kit::BlobPieces RandomIndexingState::pieces(std::string_view magic4) const {
  flush();
  return rows_pieces(magic4, id, version, seed, context);
}

std::expected<RandomIndexingState, std::string> RandomIndexingState::decode(std::span<const std::uint8_t> blob,
                                                                           std::string_view magic4) {
  auto d = decode_rows(blob, magic4, "random-indexing: context vector");
  if (!d) return std::unexpected(std::move(d.error()));
  RandomIndexingState s;
  s.id = std::move(d->id);
  s.version = std::move(d->version);
  s.seed = d->seed;
  s.context = std::move(d->rows);
  return s;
}

}  // namespace corpus_providers::detail
