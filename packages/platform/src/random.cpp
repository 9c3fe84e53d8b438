/*
 * Fills a buffer from the kernel's random source, asking again for the remainder after a short
 * read or a signal and returning other errors as text.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/files.hpp"

namespace platform {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
