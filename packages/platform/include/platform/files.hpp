#pragma once
// File helpers: whole-file reads, replacement through a temporary name, exclusive publish.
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

// True when `path` itself is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

}  // namespace platform
