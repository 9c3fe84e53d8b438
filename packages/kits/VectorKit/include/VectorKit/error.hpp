#pragma once
// The error of the vector store and of every text embedder. Its display and debug texts are
// rendered here and nowhere else; callers that carry a vector failure upwards use `debug()`.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace vector_kit {

enum class VectorErrorKind : std::uint8_t {
  EmbeddingFailed = 0,
  ModelUnavailable = 1,
  StoreUnavailable = 2,
  NotFound = 3,
  InvalidPayload = 4,
  DecodingFailure = 5,
  Int8QuantizationPolicyUndefined = 6,
  EmbedFloatVocabMiss = 7,
};

class VectorError {
 public:
  VectorError(VectorErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static VectorError embedding_failed(std::string t) { return {VectorErrorKind::EmbeddingFailed, std::move(t)}; }
  static VectorError model_unavailable(std::string t) { return {VectorErrorKind::ModelUnavailable, std::move(t)}; }
  static VectorError store_unavailable(std::string t) { return {VectorErrorKind::StoreUnavailable, std::move(t)}; }
  static VectorError not_found() { return {VectorErrorKind::NotFound, {}}; }
  static VectorError invalid_payload(std::string t) { return {VectorErrorKind::InvalidPayload, std::move(t)}; }
  static VectorError decoding_failure(std::string t) { return {VectorErrorKind::DecodingFailure, std::move(t)}; }
  static VectorError int8_policy_undefined(std::string t) {
    return {VectorErrorKind::Int8QuantizationPolicyUndefined, std::move(t)};
  }
  static VectorError vocab_miss(std::string t) { return {VectorErrorKind::EmbedFloatVocabMiss, std::move(t)}; }

  // A storage failure because another connection held the database's lock: the same write
  // may succeed later. Carried beside the texts, never read from them.
  // `out_of_memory`: the storage ran out of memory rather than finding the lock held.
  static VectorError store_busy(std::string t, bool out_of_memory = false) {
    VectorError e{VectorErrorKind::StoreUnavailable, std::move(t)};
    e.busy_ = true;
    e.memory_ = out_of_memory;
    return e;
  }
  bool busy() const noexcept { return busy_; }
  bool out_of_memory() const noexcept { return memory_; }
  // A failure whose writes were all rolled back: what the call would have deleted is all still there.
  VectorError&& with_table_unchanged() && {
    table_unchanged_ = true;
    return std::move(*this);
  }
  bool table_unchanged() const noexcept { return table_unchanged_; }

  VectorErrorKind kind() const noexcept { return kind_; }
  // The carried text; empty for NotFound.
  const std::string& text() const noexcept { return text_; }
  // "StoreUnavailable", "NotFound", ...
  std::string_view kind_name() const noexcept;
  // The display message: "{member}: {text}", or the bare member name for NotFound.
  std::string message() const;
  // The debug form: `StoreUnavailable("disk full")`, `NotFound`.
  std::string debug() const;

  friend bool operator==(const VectorError&, const VectorError&) = default;

 private:
  VectorErrorKind kind_;
  std::string text_;
  bool busy_ = false;
  bool memory_ = false;
  bool table_unchanged_ = false;
};

template <class T>
using Result = std::expected<T, VectorError>;
using Status = std::expected<void, VectorError>;

void PrintTo(const VectorError& e, std::ostream* os);

}  // namespace vector_kit
