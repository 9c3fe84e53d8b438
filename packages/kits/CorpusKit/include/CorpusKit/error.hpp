#pragma once
// The corpus error: one type for every failure of the corpus and of the embedding providers'
// own operations. It has only a structural rendering, `StoreUnavailable("…")`, which callers
// embed when they add context.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace corpus_kit {

enum class CorpusErrorKind : std::uint8_t {
  EncodingFailure = 0,
  DecodingFailure = 1,
  TokenizerUnavailable = 2,
  ModelUnavailable = 3,
  EmbeddingFailed = 4,
  StoreUnavailable = 5,
  NotTrainable = 6,
};

class CorpusError {
 public:
  CorpusError(CorpusErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static CorpusError encoding(std::string t) { return {CorpusErrorKind::EncodingFailure, std::move(t)}; }
  static CorpusError decoding(std::string t) { return {CorpusErrorKind::DecodingFailure, std::move(t)}; }
  // `out_of_memory`: the engine ran out of memory, which says nothing of the text.
  static CorpusError embedding(std::string t, bool out_of_memory = false) {
    CorpusError e{CorpusErrorKind::EmbeddingFailed, std::move(t)};
    e.busy_ = e.memory_ = out_of_memory;
    return e;
  }
  // `busy`: the storage failed because another connection held the database's lock, or ran out
  // of memory (`out_of_memory` set as well).
  static CorpusError store(std::string t, bool busy = false, bool out_of_memory = false) {
    CorpusError e{CorpusErrorKind::StoreUnavailable, std::move(t)};
    e.busy_ = busy || out_of_memory;
    e.memory_ = out_of_memory;
    return e;
  }
  static CorpusError not_trainable(std::string t) { return {CorpusErrorKind::NotTrainable, std::move(t)}; }

  CorpusErrorKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept;
  const std::string& text() const noexcept { return text_; }
  // A busy or locked database, or the database out of memory (carried from the storage's result
  // code, not its text): the step may succeed once another connection lets go of its lock or the
  // memory is back, so it says nothing of the input.
  bool busy() const noexcept { return busy_; }
  // The storage ran out of memory (a busy mark too): the drains handle it as memory running out.
  bool out_of_memory() const noexcept { return memory_; }
  // A failure that left everything stored as it was before the call.
  CorpusError&& with_nothing_stored_changed() && {
    unchanged_ = true;
    return std::move(*this);
  }
  bool nothing_stored_changed() const noexcept { return unchanged_; }
  // `StoreUnavailable("text")`, the text quoted and escaped.
  std::string debug() const;

  friend bool operator==(const CorpusError&, const CorpusError&) = default;

 private:
  CorpusErrorKind kind_;
  std::string text_;
  bool busy_ = false;
  bool memory_ = false;
  bool unchanged_ = false;
};

template <class T>
using Result = std::expected<T, CorpusError>;
using Status = std::expected<void, CorpusError>;

inline std::unexpected<CorpusError> store_error(std::string text, bool busy = false, bool out_of_memory = false) {
  return std::unexpected(CorpusError::store(std::move(text), busy, out_of_memory));
}

void PrintTo(const CorpusError& e, std::ostream* os);

}  // namespace corpus_kit
