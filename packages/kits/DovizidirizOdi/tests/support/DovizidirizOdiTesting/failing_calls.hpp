#pragma once
// SQLite's file layer failing, for tests of what a failed read or write leaves: SQLite's own hook
// for its system calls stands in for the disk, or for memory under an address-space limit.
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace dovizidiriz_odi::test_support {

// While it lives, the file layer's `pwrite` or `pread` fails the next `count` times with `err`
// (in every connection of the process), and counts the failures. With `only_files`, only on files
// whose path starts with it (a database, its log and its shared memory; not its neighbours).
struct FailingCalls {
  static inline std::atomic<int> left{0};
  static inline std::atomic<int> failed{0};
  static inline int error = EIO;
  static inline sqlite3_syscall_ptr real = nullptr;
  static inline std::string files;

  static bool fail_now(int fd) {
    if (left.load() <= 0) return false;
    if (!files.empty()) {
      char path[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
      if (n <= 0 || !std::string_view(path, static_cast<std::size_t>(n)).starts_with(files)) return false;
    }
    --left;
    ++failed;
    errno = error;
    return true;
  }
  static ssize_t pwrite_or_fail(int fd, const void* buf, size_t n, off_t at) {
    if (fail_now(fd)) return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real)(fd, buf, n, at);
  }
  static ssize_t pread_or_fail(int fd, void* buf, size_t n, off_t at) {
    if (fail_now(fd)) return -1;
    return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(real)(fd, buf, n, at);
  }

  // `call`: "pwrite" or "pread".
  FailingCalls(const char* call, int err, int count, std::string only_files = {}) : call_(call) {
    vfs_ = sqlite3_vfs_find(nullptr);
    real = vfs_->xGetSystemCall(vfs_, call);
    error = err;
    files = std::move(only_files);
    failed = 0;
    left = count;
    vfs_->xSetSystemCall(vfs_, call,
                         std::string_view(call) == "pread" ? reinterpret_cast<sqlite3_syscall_ptr>(&pread_or_fail)
                                                           : reinterpret_cast<sqlite3_syscall_ptr>(&pwrite_or_fail));
  }
  ~FailingCalls() {
    left = 0;
    vfs_->xSetSystemCall(vfs_, call_, nullptr);
  }
  FailingCalls(const FailingCalls&) = delete;
  FailingCalls& operator=(const FailingCalls&) = delete;

 private:
  const char* call_;
  sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace dovizidiriz_odi::test_support
