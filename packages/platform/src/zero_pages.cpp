#include "platform/zero_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace platform {
namespace {

constexpr std::size_t kPiece = std::size_t{2} << 20;
// Each piece is a mapping of its own, and a process may hold 65,530 by default: a run of
// more than this many pieces takes larger ones.
constexpr std::uint64_t kMostPieces = 4096;

std::atomic<bool> resident_for_testing{false};

std::size_t round_up(std::uint64_t n, std::size_t to) { return static_cast<std::size_t>((n + to - 1) / to * to); }

}  // namespace

std::size_t ZeroPages::piece_bytes(std::uint64_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return std::max(kPiece, round_up((size + kMostPieces - 1) / kMostPieces, page));
}

void ZeroPages::set_resident_for_testing(bool resident) { resident_for_testing.store(resident); }

ZeroPages::ZeroPages(std::uint64_t size) : size_(size) {
  if (size == 0) return;
  const std::size_t piece = piece_bytes(size);
  const std::size_t total = round_up(size, piece);
  const int fd = ::memfd_create("tolv-zeros", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(piece)) != 0) {
    ::close(fd);
    return;
  }
  // The whole run is reserved first, so the pieces land side by side and nothing else can
  // take an address between them.
  void* run = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (run == MAP_FAILED) {
    ::close(fd);
    return;
  }
  const int populate = resident_for_testing.load() ? MAP_POPULATE : 0;
  bool whole = true;
  for (std::size_t at = 0; at < total && whole; at += piece) {
    void* p = ::mmap(static_cast<char*>(run) + at, piece, PROT_READ, MAP_SHARED | MAP_FIXED | populate, fd, 0);
    whole = p != MAP_FAILED;
  }
  ::close(fd);  // the mappings hold the file
  if (!whole) {
    ::munmap(run, total);
    return;
  }
  run_ = run;
  mapped_ = total;
}

ZeroPages::~ZeroPages() {
  if (run_) ::munmap(run_, mapped_);
}

}  // namespace platform
