#pragma once
// File helpers: whole-file reads, replacement through a temporary name, exclusive publish.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The text of an OS error number ("No such file or directory (os error 2)").
std::string os_error_text(int err);

// Reads a whole file. Fails with the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Why a bounded read refused a file. `errno_value` is the OS error for `Os`.
struct SmallFileError {
  enum class Kind { Os, NotRegular, TooLarge } kind = Kind::Os;
  int errno_value = 0;       // Os: the OS error number (ENOENT for a missing file)
  std::uint64_t size = 0;    // TooLarge, NotRegular: the size the file system gives
  std::string text;          // display text
  bool not_found() const { return kind == Kind::Os && errno_value == ENOENT; }
};

// Reads a small file that a user or another process may have replaced with something hostile:
// opened without blocking (a FIFO never hangs), what it names (after links) must be a regular
// file of at most `max_bytes` bytes. Use it for keys, tokens, port and prefs files.
// With Links::Refuse a symbolic link at the name is refused too (NotRegular), for files that
// only this program writes, always by replacing them.
enum class Links { Follow, Refuse };
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes, Links links = Links::Follow);

// What lies at a name where a regular file was expected: "a FIFO", "a directory", "a symbolic
// link", "a socket", "a device".
std::string file_kind_text(unsigned st_mode);

// An open file descriptor, closed when it goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; the handle no longer closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Why open_regular_file refused a name.
struct RegularFileError {
  enum class Kind { Os, NotRegular } kind = Kind::Os;
  int errno_value = 0;  // Os: the OS error number (ENOENT for a missing file)
  std::string found;    // NotRegular: what lies at the name (file_kind_text)
  std::string text;     // display text: the OS error text, or "is a FIFO, not a regular file"
  bool not_found() const { return kind == Kind::Os && errno_value == ENOENT; }
};

// Opens a file that the program keeps by name in a directory others can write to (locks, lease
// and intent records): `flags` (O_RDONLY, O_RDWR, O_CREAT, ...) with O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC added, so that neither a FIFO (whose open waits for a peer) nor a link
// (through which a write would land elsewhere) is ever opened as the file, and then it must be a
// regular file. Anything else at the name is refused as NotRegular, saying what it is; a
// non-regular name is not even opened when it is seen before the open. The descriptor is left
// blocking again. With O_CREAT a missing file is created with `mode`.
std::expected<FileHandle, RegularFileError> open_regular_file(const std::filesystem::path& path, int flags,
                                                              unsigned mode = 0600);

// Replaces `path` atomically: writes `bytes` to a temporary file in the same directory,
// flushes it, then renames it over `path`. Readers see the old or the new file, never a part.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode = 0644);

// Publishes `bytes` under `path` only if nothing exists there: the bytes are written and
// flushed under a temporary name first, then linked to `path` (which fails when the name
// exists), so a crash never leaves a short file under `path`. Returns false (no error) when
// `path` already existed.
std::expected<bool, std::string> publish_file_exclusive(const std::filesystem::path& path,
                                                        std::string_view bytes, unsigned mode = 0600);

// Why write_fresh_file failed: creating the file, or writing it.
struct FreshFileError {
  enum class Stage { Create, Write } stage = Stage::Create;
  std::string text;  // the OS error text
};

// Writes `bytes` as a new file at a fixed, predictable name (a temporary that is renamed
// over its target afterwards): whatever a crash left under the name is removed first, then
// the name is created exclusively, without following a link, with exactly `mode`. Not
// flushed to stable storage.
std::expected<void, FreshFileError> write_fresh_file(const std::filesystem::path& path, std::string_view bytes,
                                                     unsigned mode = 0600);

// Removes the temporaries that replace_file and publish_file_exclusive leave beside `path` when
// the process is killed between writing and renaming: regular files named as they name them,
// last written at least `min_age` ago (younger ones may belong to a writer still at work).
// Returns how many were removed; a directory that cannot be read removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age);

// Creates `dir` with every missing parent, each directory it creates with mode 0700 exactly
// (whatever the umask); directories that already exist keep their mode. Fails with the OS
// error text (a file in the way is "Not a directory").
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// True when `path` itself is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

}  // namespace platform
