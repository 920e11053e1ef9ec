// Who listens on a local TCP address: the owners of the listening sockets that a connection to
// it could reach, read from the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ks {

// A socket table is one line per socket; a host with a million connections has ~150 MB of it.
// Past this the table is not read further and the check fails rather than guess.
inline constexpr size_t tcpTableLimit = size_t{256} << 20;

// One listening socket of a table. IPv4 addresses are held in their IPv4-mapped form
// (::ffff:a.b.c.d), so that both tables compare alike.
struct tcpListener {
  in6_addr addr{};
  uint16_t port = 0;
  uid_t uid = 0;
};

// The LISTEN entries (state 0A) of one table's text; `v6` for the tcp6 layout. Lines that do
// not parse are skipped: the table is the kernel's, and one odd line must not hide the rest.
std::vector<tcpListener> parseTCPTable(std::string_view text, bool v6);

// The addresses a connection to `address` ("host:port", "[v6]:port") may end up at, with the
// port. The unspecified addresses connect to the loopback; "localhost" is both loopbacks. A
// host name is refused: what it resolves to is not known here.
struct tcpTarget {
  std::vector<in6_addr> addrs;
  uint16_t port = 0;
  error err;
};
tcpTarget parseTCPTarget(const std::string& address);

// Whether a listener bound to `listener` takes connections to `target`: the same address, or a
// wildcard of its family, or the IPv6 wildcard for IPv4 (a dual-stack socket).
bool listenerReaches(const in6_addr& listener, const in6_addr& target);

// The owners of every listening socket a connection to `address` could reach; empty when
// nothing listens there. `procNet` is the directory of the two tables.
std::pair<std::vector<uid_t>, error> listenerOwners(const std::string& address,
                                                    const std::string& procNet = "/proc/net");

}  // namespace ks
