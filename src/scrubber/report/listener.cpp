/*
 * Finds the owners of the sockets listening where a TCP address would connect, using the kernel's
 * text socket tables. listenerOwners turns the address into target addresses with parseTCPTarget.
 * readTable then streams the tcp and tcp6 tables through parseTCPTable, keeping LISTEN lines on
 * the target port, and listenerReaches decides which of those a connection could reach. IPv4
 * addresses are carried in mapped form throughout, so both tables and all targets compare byte for
 * byte.
 */
#include "scrubber/report/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace ks {

namespace {

// Accepts one to eight hex digits of either case and nothing else: from_chars must consume the
// whole view, so an empty field or "1G" fails rather than yielding a prefix.
bool hexU32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// Builds ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4 bytes in the order
// they lie in memory.
in6_addr mapped(const in_addr& a) {
  in6_addr m{};
  m.s6_addr[10] = 0xff;
  m.s6_addr[11] = 0xff;
  std::memcpy(&m.s6_addr[12], &a, 4);
  return m;
}

bool same(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// "ADDR:PORT" as the kernel prints it: the address as 32-bit words in host order, %08X each.
bool parseEndpoint(std::string_view s, bool v6, in6_addr& addr, uint16_t& port) {
  // The port field after the colon is hex, e.g. "1F90" is 8080.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon), p = s.substr(colon + 1);
  uint32_t pv = 0;
  if (!hexU32(p, pv) || pv > 0xffff) return false;
  port = static_cast<uint16_t>(pv);
  if (!v6) {
    uint32_t w = 0;
    if (a.size() != 8 || !hexU32(a, w)) return false;
    in_addr v4{};
    std::memcpy(&v4, &w, 4);
    addr = mapped(v4);
    return true;
  }
  if (a.size() != 32) return false;
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!hexU32(a.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    std::memcpy(&addr.s6_addr[i * 4], &w, 4);
  }
  return true;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
bool parseLine(std::string_view line, bool v6, tcpListener& out) {
  std::string_view f[8];
  size_t n = 0, at = 0;
  // Only the first eight whitespace-separated fields are taken; the eighth is the uid, and the
  // rest of the line is ignored.
  while (n < 8) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", at);
    f[n++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end == std::string_view::npos) break;
    at = end;
  }
  // Field 3 is the state, and 0A is LISTEN; the header line fails here too, since its fourth field
  // is "st".
  if (n < 8 || f[3] != "0A") return false;
  if (!parseEndpoint(f[1], v6, out.addr, out.port)) return false;
  unsigned long uid = 0;
  // The uid is decimal, unlike the hex endpoints.
  auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
  if (ec != std::errc() || end != f[7].data() + f[7].size()) return false;
  out.uid = static_cast<uid_t>(uid);
  return true;
}

// Reads a table in bounded chunks and keeps its listeners on `port`.
error readTable(const std::string& path, bool v6, uint16_t port, std::vector<tcpListener>& out) {
  uniqueFd fd(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    // A kernel without IPv6 has no tcp6 table, and then nothing listens there.
    if (errno == ENOENT && v6) return error();
    return pathError("open", path, errno);
  }
  std::string pending;
  char buf[65536];
  size_t total = 0;
  // Only lines up to the last newline in hand are parsed, so a line split across two reads waits
  // in pending and is never parsed in halves.
  for (;;) {
    ssize_t got = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (got < 0) return pathError("read", path, errno);
    if (got == 0) break;
    total += static_cast<size_t>(got);
    // Every byte read counts and is checked before it is kept, so an oversized table, or one
    // endless line, fails with at most the limit plus one chunk held.
    if (total > tcpTableLimit)
      return error::make(fmt::format("read {}: larger than {} bytes", path, tcpTableLimit));
    pending.append(buf, static_cast<size_t>(got));
    size_t lf = pending.rfind('\n');
    if (lf == std::string::npos) continue;
    for (const tcpListener& l : parseTCPTable(std::string_view(pending).substr(0, lf + 1), v6))
      if (l.port == port) out.push_back(l);
    pending.erase(0, lf + 1);
  }
  // Text after the last newline at end of file is a final line without a terminator.
  for (const tcpListener& l : parseTCPTable(pending, v6))
    if (l.port == port) out.push_back(l);
  return error();
}

}  // namespace

std::vector<tcpListener> parseTCPTable(std::string_view text, bool v6) {
  std::vector<tcpListener> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    tcpListener l;
    if (parseLine(line, v6, l)) out.push_back(l);
  }
  return out;
}

tcpTarget parseTCPTarget(const std::string& address) {
  tcpTarget t;
  std::string_view host, port;
  std::string_view a = address;
  // A bracketed host needs "]:" right after it; "[::1]:4222" gives host "::1" and port "4222".
  if (a.starts_with('[')) {
    size_t close = a.find("]:");
    if (close == std::string_view::npos) {
      t.err = error::make(fmt::format("NATS address {} has no port", address));
      return t;
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    // Exactly one colon is required, so an unbracketed IPv6 address such as "::1:4222" is refused
    // rather than split at the wrong place.
    if (colon == std::string_view::npos || a.find(':') != colon) {
      t.err = error::make(fmt::format("NATS address {} has no port", address));
      return t;
    }
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 ||
      p > 65535) {
    t.err = error::make(fmt::format("NATS address {} has no valid port", address));
    return t;
  }
  t.port = static_cast<uint16_t>(p);
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (h == "localhost") {
    inet_pton(AF_INET, "127.0.0.1", &v4);
    t.addrs = {mapped(v4), in6addr_loopback};
  } else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) v4.s_addr = htonl(INADDR_LOOPBACK);
    t.addrs = {mapped(v4)};
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    t.addrs = {same(v6, in6addr_any) ? in6addr_loopback : v6};
  } else {
    t.err = error::make(fmt::format(
        "NATS address {} is not a numeric address: its listener cannot be checked", address));
  }
  return t;
}

bool listenerReaches(const in6_addr& listener, const in6_addr& target) {
  // The IPv6 wildcard takes every target, IPv4-mapped ones included.
  if (same(listener, target) || same(listener, in6addr_any)) return true;
  in_addr any{};
  return IN6_IS_ADDR_V4MAPPED(&target) && same(listener, mapped(any));
}

std::pair<std::vector<uid_t>, error> listenerOwners(const std::string& address,
                                                    const std::string& procNet) {
  tcpTarget t = parseTCPTarget(address);
  if (t.err) return {{}, t.err};
  std::vector<tcpListener> listeners;
  // A missing tcp6 table is tolerated inside readTable; any other failure of either table returns
  // no owners.
  for (bool v6 : {false, true}) {
    if (error err = readTable(procNet + (v6 ? "/tcp6" : "/tcp"), v6, t.port, listeners))
      return {{}, err};
  }
  std::vector<uid_t> owners;
  for (const tcpListener& l : listeners) {
    bool reaches = false;
    for (const in6_addr& a : t.addrs) reaches = reaches || listenerReaches(l.addr, a);
    // One uid is added per reaching socket, so the same uid may appear more than once.
    if (reaches) owners.push_back(l.uid);
  }
  return {owners, error()};
}

}  // namespace ks
