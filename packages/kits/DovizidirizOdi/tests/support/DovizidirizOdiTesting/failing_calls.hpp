#pragma once
// SQLite's file layer failing, for tests of what a failed read or write leaves: SQLite's own hook
// for its system calls stands in for the disk, or for memory under an address-space limit.
#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace dovizidiriz_odi::test_support {

// While it lives, the file layer's `pwrite` or `pread` fails the next `count` times with `err`
// (in every connection of the process), and counts the failures.
struct FailingCalls {
  static inline std::atomic<int> left{0};
  static inline std::atomic<int> failed{0};
  static inline int error = EIO;
  static inline sqlite3_syscall_ptr real = nullptr;

  static bool fail_now() {
    if (left.load() <= 0) return false;
    --left;
    ++failed;
    errno = error;
    return true;
  }
  static ssize_t pwrite_or_fail(int fd, const void* buf, size_t n, off_t at) {
    if (fail_now()) return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real)(fd, buf, n, at);
  }
  static ssize_t pread_or_fail(int fd, void* buf, size_t n, off_t at) {
    if (fail_now()) return -1;
    return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(real)(fd, buf, n, at);
  }

  // `call`: "pwrite" or "pread".
  FailingCalls(const char* call, int err, int count) : call_(call) {
    vfs_ = sqlite3_vfs_find(nullptr);
    real = vfs_->xGetSystemCall(vfs_, call);
    error = err;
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
