#pragma once
// A large read-only run of zero bytes that costs the machine a few MiB, whatever its size.
#include <cstddef>
#include <cstdint>

namespace platform {

// `size` zero bytes at one address, for a reader that wants them contiguous (SQLite building a
// record around a blob that is filled in afterwards). Untouched private anonymous memory is no
// answer: a kernel without a shared zero page gives every page read a real page of its own,
// so reading the run would cost its whole size. Here one small memory file is mapped again
// and again, side by side, over the run: every page read is a page of that file, shared, and
// the machine pays for the file alone (the kernel still counts each mapped page in the
// process's RSS, as shared memory, RssShmem).
class ZeroPages {
 public:
  // Empty (data() is null) when the run cannot be mapped, for instance under an address-space
  // limit; a size of 0 is empty too.
  explicit ZeroPages(std::uint64_t size);
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages();

  const void* data() const { return run_; }
  std::uint64_t size() const { return run_ ? size_ : 0; }

  // Memory the machine pays for one run, at most: the file mapped again and again.
  static std::size_t piece_bytes(std::uint64_t size);

  // For tests of what a reader of the run costs on a kernel without a shared zero page: while
  // set, every run is made resident before it is handed out.
  static void set_resident_for_testing(bool resident);

 private:
  void* run_ = nullptr;
  std::uint64_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace platform
