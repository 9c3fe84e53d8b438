#include "views/loopback_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

// Address parsing is the C library's (the same parser the socket layer connects with), so a
// host accepted here is exactly the address that is then connected to.
namespace tolv_mgr {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    return std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  const std::string text(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

std::string socket_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace tolv_mgr
