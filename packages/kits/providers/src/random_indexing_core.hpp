#pragma once
// Random indexing: each token's context vector is the sum of the index vectors of the tokens
// within four positions of it; a text is the normalised sum of its tokens' context vectors.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorpusProviders/basis_codec.hpp"
#include "dense2048.hpp"
#include "encoded.hpp"

namespace corpus_providers::detail {

inline constexpr std::uint64_t kRandomIndexingSeed = 0x52495f56315f4d58ull;

struct RandomIndexingState {
  std::string id = "random-indexing-v1";
  std::string version = "1.0.0";
  std::uint64_t seed = kRandomIndexingSeed;
  mutable std::unordered_map<std::string, SparseVec> context;
  // Vectors with queued additions, and how many entries are queued in all.
  mutable std::vector<SparseVec*> dirty;
  mutable std::size_t pending_entries = 0;
  mutable std::mutex flush_mutex;

  RandomIndexingState() = default;
  RandomIndexingState(RandomIndexingState&& o) noexcept
      : id(std::move(o.id)), version(std::move(o.version)), seed(o.seed), context(std::move(o.context)),
        dirty(std::move(o.dirty)), pending_entries(o.pending_entries) {}

  // Folds one text in. Context vectors of rare tokens queue their additions; `flush` must run
  // before the vectors are read (every public operation does so).
  void observe(std::string_view text);
  // Const readers call this first: folding queued additions in changes no observable value,
  // and the lock makes it safe when several readers share one state.
  void flush() const;
  // No vector for an empty text, a text without tokens, or one none of whose tokens is known.
  Encoded encode_text(std::string_view text) const;

  Blob encode(std::string_view magic4) const;
  // The same bytes in pieces, straight from the context vectors.
  corpus_kit::BlobPieces pieces(std::string_view magic4) const;
  // Reads magic, prefix, seed and the vector map into a new state. A context vector of another
  // width than 2048 is refused: the encoder adds element by element over 2048 positions.
  // Failures are the codec error's display text, or the shape that was refused.
  static std::expected<RandomIndexingState, std::string> decode(std::span<const std::uint8_t> blob,
                                                                std::string_view magic4);
};

}  // namespace corpus_providers::detail
