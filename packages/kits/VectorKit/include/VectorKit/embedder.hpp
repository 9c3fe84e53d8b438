#pragma once
// The text-to-vector interface every embedding model implements, and the embedder built from
// a plain text-to-floats function.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VectorKit/error.hpp"
#include "VectorKit/types.hpp"

namespace vector_kit {

// The code and the float vector of one text.
struct BothEmbeddings {
  Code256 code{};
  std::vector<float> floats;
};

// Implementations are called through shared references from several threads at once, so the
// embedding operations are const and must not change shared state unguarded.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string model_id() const = 0;
  virtual std::string model_version() const = 0;
  virtual Result<Code256> embed_binary(std::string_view text) const = 0;
  virtual Result<std::vector<float>> embed_float(std::string_view text) const = 0;
  // Provided: embed_binary then embed_float of the same text.
  virtual Result<BothEmbeddings> embed_both(std::string_view text) const;
  // Provided: embed_binary of each text in order, stopping at the first error.
  virtual Result<std::vector<Code256>> embed_binary_batch(std::span<const std::string> texts) const;
};

// The model function: floats, or a failure message.
using EmbedOutcome = std::variant<std::vector<float>, std::string>;
using EmbedCallback = std::function<EmbedOutcome(std::string_view text)>;

// An embedder around a model function; the 256-bit code is the float SimHash of the floats
// under `seed`. Holds nothing that changes, so it may be shared between threads.
class CallbackEmbedder final : public Embedder {
 public:
  CallbackEmbedder(std::string model_id, std::string model_version,
                   std::shared_ptr<const EmbedCallback> callback, std::uint64_t seed);
  CallbackEmbedder(std::string model_id, std::string model_version, EmbedCallback callback, std::uint64_t seed);

  std::string model_id() const override { return model_id_; }
  std::string model_version() const override { return model_version_; }
  // Empty text: 32 zero bytes without calling the model.
  Result<Code256> embed_binary(std::string_view text) const override;
  // Empty text: no floats without calling the model.
  Result<std::vector<float>> embed_float(std::string_view text) const override;
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  std::string model_id_;
  std::string model_version_;
  std::shared_ptr<const EmbedCallback> callback_;
  std::uint64_t seed_;
};

}  // namespace vector_kit
