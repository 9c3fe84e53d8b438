#pragma once
// Numeric loopback addresses as an HTTP authority writes them. The daemon client only ever
// talks to a sibling process on this machine, so every other host is refused up front.
#include <string>
#include <string_view>

namespace tolv_mgr {

// True for an IPv4 dotted quad in 127.0.0.0/8 ("127.0.0.1") and for the IPv6 loopback address
// in brackets ("[::1]"). Names ("localhost"), other addresses, and an IPv6 address without its
// brackets are not.
bool is_loopback_host(std::string_view host);

// The address text the socket layer takes: the brackets of an IPv6 host removed.
std::string socket_host(std::string_view host);

}  // namespace tolv_mgr
