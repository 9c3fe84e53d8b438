/*
 * Turns text into 256-bit codes and float vectors. The Embedder functions build on embed_binary
 * and embed_float and hand the first error to the caller in place of a partial result.
 * CallbackEmbedder gets floats from its callback and derives the code from them with a seeded
 * simhash, so one callback serves both forms.
 */
#include "VectorKit/embedder.hpp"

#include "DadirivorER/float_simhash.hpp"

namespace vector_kit {

Result<BothEmbeddings> Embedder::embed_both(std::string_view text) const {
  auto code = embed_binary(text);
  if (!code) return std::unexpected(code.error());
  auto floats = embed_float(text);
  if (!floats) return std::unexpected(floats.error());
  return BothEmbeddings{*code, std::move(*floats)};
}

Result<std::vector<Code256>> Embedder::embed_binary_batch(std::span<const std::string> texts) const {
  std::vector<Code256> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto code = embed_binary(t);
    // Codes gathered so far are dropped: the caller gets one code per text, in order, or the
    // error.
    if (!code) return std::unexpected(code.error());
    out.push_back(*code);
  }
  return out;
}

CallbackEmbedder::CallbackEmbedder(std::string model_id, std::string model_version,
                                   std::shared_ptr<const EmbedCallback> callback, std::uint64_t seed)
    : model_id_(std::move(model_id)), model_version_(std::move(model_version)),
      callback_(std::move(callback)), seed_(seed) {}

CallbackEmbedder::CallbackEmbedder(std::string model_id, std::string model_version, EmbedCallback callback,
                                   std::uint64_t seed)
    : CallbackEmbedder(std::move(model_id), std::move(model_version),
                       std::make_shared<const EmbedCallback>(std::move(callback)), seed) {}

Result<Code256> CallbackEmbedder::embed_binary(std::string_view text) const {
  // Empty text gets the all-zero code without a call to the callback, as embed_float gives it an
  // empty vector.
  if (text.empty()) return Code256{};
  auto floats = embed_float(text);
  if (!floats) return std::unexpected(floats.error());
  return dadirivor_er::simhash_f32(*floats, seed_);
}

Result<std::vector<float>> CallbackEmbedder::embed_float(std::string_view text) const {
  if (text.empty()) return std::vector<float>{};
  EmbedOutcome out = (*callback_)(text);
  // An outcome holding a string is the callback's failure message.
  if (auto* message = std::get_if<std::string>(&out)) return std::unexpected(VectorError::embedding_failed(*message));
  return std::get<std::vector<float>>(std::move(out));
}

}  // namespace vector_kit
