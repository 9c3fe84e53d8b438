/*
 * Builds the embedders that need no training, the factories that wrap a caller's model for the
 * corpus, and the writer that hands a finished blob on in pieces. The deterministic embedder
 * derives its floats from a hash of the text alone. The hashed-token embedder tokenizes the text,
 * hashes the tokens to ids, passes those to the caller's inference function and, where a binary
 * code is wanted, reduces the returned floats to one with its tag.
 */
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "CorpusKit/embedding.hpp"
#include "CorpusKit/text.hpp"
#include "DadirivorER/float_simhash.hpp"
#include "DezaradudIrodo/simhash.hpp"
#include "builtin_embedders.hpp"

namespace corpus_kit {

BlobPieces BlobPieces::of(Blob whole) {
  auto bytes = std::make_shared<const Blob>(std::move(whole));
  BlobPieces out;
  out.size = bytes->size();
  // Sharing ownership of the bytes keeps the writer valid after the BlobPieces is copied or gone,
  // and each call starts again at the first byte. A 2.5 MiB blob goes out as 1, 1 and 0.5 MiB; an
  // empty one never calls the sink.
  out.write = [bytes](const BlobPieceSink& sink) {
    const std::span<const std::uint8_t> all(*bytes);
    for (std::size_t at = 0; at < all.size(); at += kPieceBytes) {
      if (!sink(all.subspan(at, std::min(kPieceBytes, all.size() - at)))) return;
    }
  };
  return out;
}

// The kind is stored unchecked, and is_provider goes by it alone, so it must be one of the four
// provider kinds.
EmbeddingModel EmbeddingModel::trainable(Kind kind, std::unique_ptr<EmbeddingProvider> p) {
  EmbeddingModel m;
  m.kind = kind;
  m.provider = std::move(p);
  return m;
}

EmbeddingModel EmbeddingModel::custom(std::unique_ptr<Embedder> e) {
  EmbeddingModel m;
  m.kind = Kind::Custom;
  m.embedder = std::move(e);
  return m;
}

EmbeddingModel EmbeddingModel::hashed(Kind kind, InferenceFn fn) {
  EmbeddingModel m;
  m.kind = kind;
  m.inference = std::move(fn);
  return m;
}

bool EmbeddingModel::is_provider() const noexcept {
  return kind == Kind::RandomIndexing || kind == Kind::Ppmi || kind == Kind::Lsa || kind == Kind::Nmf;
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept { return dezaradud_irodo::fnv1a64(bytes); }

std::vector<float> deterministic_vector(std::string_view text) {
  std::uint64_t h = fnv1a64(text);
  std::vector<float> out(32);
  for (float& x : out) {
    // The unsigned product wraps modulo 2^64, which is the generator's intended modulus.
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits fit a float exactly, so no step here rounds and the result lies in [-1, 1):
    // 12582912 becomes 0.75, then 1.5, then 0.5.
    float v = static_cast<float>(static_cast<std::uint32_t>(h >> 40)) * (1.0f / 16777216.0f);
    v = v + v;
    v = v - 1.0f;
    x = v;
  }
  return out;
}

std::unique_ptr<Embedder> make_deterministic_embedder() {
  return std::make_unique<vector_kit::CallbackEmbedder>(
      "corpus-deterministic-v1", "1.0.0",
      [](std::string_view text) -> vector_kit::EmbedOutcome { return deterministic_vector(text); },
      kDeterministicSeed);
}

std::vector<std::uint32_t> hash_token_ids(std::span<const std::string> tokens, std::size_t max_tokens,
                                          std::uint32_t id_range) {
  // Tokens past the limit are dropped, so they have no influence on the embedding.
  const std::size_t n = std::min(max_tokens, tokens.size());
  std::vector<std::uint32_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char b : tokens[i]) h = (h ^ b) * 1677619u;
    // Ids run from 2 to id_range + 1, never 0 or 1: a vocabulary of 30522 gives id_range 30520 and
    // ids 2 to 30521. id_range must not be zero, so the constructor needs a vocab_size above 2.
    ids.push_back(h % id_range + 2);
  }
  return ids;
}

HashedTokenEmbedder::HashedTokenEmbedder(std::string model_id, std::uint64_t tag, std::uint32_t vocab_size,
                                         std::size_t max_tokens, InferenceFn inference)
    : model_id_(std::move(model_id)), tag_(tag), max_tokens_(max_tokens), id_range_(vocab_size - 2),
      inference_(std::move(inference)) {}

std::unique_ptr<HashedTokenEmbedder> HashedTokenEmbedder::preset(EmbeddingModel::Kind kind, InferenceFn inference) {
  switch (kind) {
    case EmbeddingModel::Kind::MpnetBaseV2:
      return std::make_unique<HashedTokenEmbedder>("mpnet-base-v2", 0x4d504e45545f7631ull, 30522, 128,
                                                   std::move(inference));
    case EmbeddingModel::Kind::EmbeddingGemma300m:
      return std::make_unique<HashedTokenEmbedder>("embedding-gemma-300m", 0x454d42474d5f7631ull, 256000, 2048,
                                                   std::move(inference));
    // Takes every kind without a case of its own, not just MiniLmV6.
    default:
      return std::make_unique<HashedTokenEmbedder>("minilm-v6", 0x4d494e4c4d5f7631ull, 30522, 128,
                                                   std::move(inference));
  }
}

// Text with no tokens, such as bare punctuation, still reaches the model, with an empty id list.
vector_kit::Result<std::vector<float>> HashedTokenEmbedder::infer(std::string_view text) const {
  const auto tokens = tokenize(text);
  const auto ids = hash_token_ids(tokens, max_tokens_, id_range_);
  auto outcome = inference_(ids);
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    return std::unexpected(vector_kit::VectorError::embedding_failed(std::move(*failure)));
  }
  return std::get<std::vector<float>>(std::move(outcome));
}

vector_kit::Result<Code256> HashedTokenEmbedder::embed_binary(std::string_view text) const {
  // Empty text gets the zero-initialised code without a model call.
  if (text.empty()) return Code256{};
  auto v = infer(text);
  if (!v) return std::unexpected(v.error());
  return dadirivor_er::simhash_f32(*v, tag_);
}

vector_kit::Result<std::vector<float>> HashedTokenEmbedder::embed_float(std::string_view text) const {
  if (text.empty()) return std::vector<float>{};
  return infer(text);
}

vector_kit::Result<vector_kit::BothEmbeddings> HashedTokenEmbedder::embed_both(std::string_view text) const {
  if (text.empty()) return vector_kit::BothEmbeddings{};
  auto v = infer(text);
  if (!v) return std::unexpected(v.error());
  vector_kit::BothEmbeddings out;
  // One inference serves both results; the code must be computed before the floats are moved out.
  out.code = dadirivor_er::simhash_f32(*v, tag_);
  out.floats = std::move(*v);
  return out;
}

}  // namespace corpus_kit
