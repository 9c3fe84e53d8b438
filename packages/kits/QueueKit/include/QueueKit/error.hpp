#pragma once
// The queue's error: one type for every failure of the job queue. The queue has no message
// templates of its own; both texts are the diagnostic rendering (member name and fields),
// which callers embed in their own messages.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace queue_kit {

class QueueError {
 public:
  struct DirectoryCreationFailed { std::string text; };
  struct WriteFailed { std::string text; };
  struct RenameFailed { std::string from; std::string to; std::string msg; };
  struct DecodingFailed { std::string text; };
  struct UnknownTool { std::string text; };
  struct JobNotFound { std::string id; };
  struct WatcherFailed { std::string text; };
  struct StaleTmpFile { std::string path; double age_secs; };
  struct BackendUnavailable { std::string text; };
  struct InvalidTerminalStatus { std::string text; };
  struct DrainTimeout { std::uint64_t pending; std::uint64_t in_flight; };
  struct InvalidIdentifier { std::string text; };

  // Alternatives in member order; index() is the member's place.
  using Detail = std::variant<DirectoryCreationFailed, WriteFailed, RenameFailed, DecodingFailed, UnknownTool,
                              JobNotFound, WatcherFailed, StaleTmpFile, BackendUnavailable, InvalidTerminalStatus,
                              DrainTimeout, InvalidIdentifier>;

  template <class K>
    requires std::is_constructible_v<Detail, K&&>
  QueueError(K&& k) : d_(std::forward<K>(k)) {}

  std::size_t index() const noexcept { return d_.index(); }
  std::string_view member_name() const noexcept;
  const Detail& detail() const noexcept { return d_; }
  template <class K>
  const K* get_if() const noexcept { return std::get_if<K>(&d_); }
  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(d_); }

  // The diagnostic rendering: `BackendUnavailable("disk I/O error")`,
  // `DrainTimeout { pending: 3, in_flight: 0 }`.
  std::string debug() const;
  // What a user sees; the same text, since the queue has no templates.
  std::string message() const { return debug(); }

  friend bool operator==(const QueueError& a, const QueueError& b) { return a.debug() == b.debug(); }

 private:
  Detail d_;
};

template <class T>
using QueueResult = std::expected<T, QueueError>;
using QueueStatus = std::expected<void, QueueError>;

void PrintTo(const QueueError& e, std::ostream* os);

}  // namespace queue_kit
