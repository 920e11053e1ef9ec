// Who listens on the NATS address: the kernel's socket tables read back, the addresses a
// connection reaches, and real listeners bound by root and by a hosting user.
#include "scrubber/report/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/nats_server.hpp"
#include "support/tcp_peer.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

std::string text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

// Parses an IPv6 literal for the test tables; a string that does not parse is a non-fatal failure
// that names it, and the test goes on.
in6_addr addr(const char* s) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, s, &a), 1) << s;
  return a;
}

// Only rows in state 0A (listening) are kept: row 2 shares row 0's local port but is in state 01,
// row 3 has no fields to read, and row 4's port is not hex. That leaves two entries, in table
// order.
TEST(parseTCPTable, keepsListeningEntriesWithTheirAddressPortAndOwner) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:ACDE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 17 1 0000000000000000 100 0 0 10 0\n"
      // An established connection from the same port is not a listener.
      "   2: 0100007F:ACDE 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        "
      "0 99 1 0000000000000000 20 4 30 10 -1\n"
      "   3: garbage\n"
      "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n";
  // false marks the IPv4 table; its addresses come back as IPv4-mapped IPv6 addresses, so both
  // tables yield one kind of value.
  std::vector<tcpListener> got = parseTCPTable(v4, false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text(got[0].addr), "::ffff:127.0.0.1");
  // The port is read as hex: ACDE is 0xACDE, and 0016 in the next row is 22.
  EXPECT_EQ(got[0].port, 0xACDE);
  EXPECT_EQ(got[0].uid, 1001u);
  EXPECT_EQ(text(got[1].addr), "::ffff:0.0.0.0");
  EXPECT_EQ(got[1].port, 22);
  EXPECT_EQ(got[1].uid, 0u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    33        0 555 1 0000000000000000 100 0 0 10 "
      "0\n"
      "   1: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1002        0 556 1 0000000000000000 100 0 0 10 "
      "0\n";
  // true marks the IPv6 table, whose addresses are 32 hex digits; port 1F90 is 8080.
  got = parseTCPTable(v6, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text(got[0].addr), "::1");
  EXPECT_EQ(got[0].port, 8080);
  EXPECT_EQ(got[0].uid, 33u);
  EXPECT_EQ(text(got[1].addr), "::");
  EXPECT_EQ(got[1].uid, 1002u);
}

TEST(parseTCPTarget, numericAddressesWithTheUnspecifiedOnesAsLoopback) {
  struct testCase {
    const char* address;
    std::vector<std::string> want;  // empty: an error
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:4222", {"::ffff:127.0.0.1"}, 4222},
      {"0.0.0.0:4222", {"::ffff:127.0.0.1"}, 4222},
      {"10.1.2.3:1", {"::ffff:10.1.2.3"}, 1},
      {"[::1]:4222", {"::1"}, 4222},
      {"[::]:4222", {"::1"}, 4222},
      {"localhost:4222", {"::ffff:127.0.0.1", "::1"}, 4222},
      {"nats.example:4222", {}, 0},
      {"127.0.0.1", {}, 0},
      {"127.0.0.1:", {}, 0},
      {"127.0.0.1:0", {}, 0},
      {"127.0.0.1:65536", {}, 0},
      {"127.0.0.1:42x", {}, 0},
      {"::1:4222", {}, 0},
      {"[::1]4222", {}, 0},
  };
  for (const auto& c : cases) {
    // Tags each failure with the address of the case that caused it.
    SCOPED_TRACE(c.address);
    tcpTarget t = parseTCPTarget(c.address);
    if (c.want.empty()) {
      EXPECT_TRUE(t.err);
      continue;
    }
    // An unexpected error stops this case and prints its text.
    ASSERT_FALSE(t.err) << t.err.text();
    std::vector<std::string> got;
    for (const in6_addr& a : t.addrs) got.push_back(text(a));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(t.port, c.port);
  }
  // A host name is refused with this exact text rather than being resolved.
  EXPECT_EQ(parseTCPTarget("nats.example:4222").err.text(),
            "NATS address nats.example:4222 is not a numeric address: its listener cannot be "
            "checked");
}

// A listener reaches a target on the same address or through a wildcard: the IPv4 wildcard covers
// only IPv4 targets, :: covers both families, and ::1 does not cover an IPv4 loopback.
TEST(listenerReaches, sameAddressOrAWildcardThatCoversIt) {
  struct testCase {
    const char* listener;
    const char* target;
    bool want;
  } cases[] = {
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", "::ffff:127.0.0.1", true},
      {"::", "::ffff:127.0.0.1", true},  // dual-stack
      {"::", "::1", true},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", "::1", false},
      {"::1", "::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listenerReaches(addr(c.listener), addr(c.target)), c.want)
        << c.listener << " -> " << c.target;
}

// Real sockets in the kernel's tables: a user's listener on a wildcard is found for the
// loopback address a client would use, and root's own is told apart.
TEST(listenerOwners, findsWhoeverListensWhereAConnectionWouldGo) {
  // Supplies a non-root uid and gid for the cases whose listener runs as a user.
  test::testUser u(test::userForThisTest("ksl"));
  struct testCase {
    const char* bindAddr;
    bool asUser;
    const char* host;  // of the address asked about
    bool found;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", true}, {"0.0.0.0", true, "127.0.0.1", true},
      {"::", true, "127.0.0.1", true},        {"::", true, "localhost", true},
      {"::1", true, "[::1]", true},           {"127.0.0.1", false, "127.0.0.1", true},
      {"127.0.0.1", true, "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bindAddr) + (c.asUser ? " as user, asked " : " as root, asked ") +
                 c.host);
    test::tcpPeer::options o;
    o.bindAddr = c.bindAddr;
    // Cases not run as the user keep the default options and are expected to show uid 0.
    if (c.asUser) o.uid = u.uid(), o.gid = u.gid();
    test::tcpPeer peer(o);
    // The address is built from the host asked about and the port the peer actually bound.
    auto [owners, err] = listenerOwners(std::string(c.host) + ":" + std::to_string(peer.port()));
    ASSERT_FALSE(err) << err.text();
    if (!c.found) {
      EXPECT_TRUE(owners.empty());
      continue;
    }
    // Exactly one owner is expected: the user's uid for user listeners, 0 for the rest.
    EXPECT_EQ(owners, std::vector<uid_t>{c.asUser ? u.uid() : 0});
  }
  // A port nobody listens on is not an error, just an empty list.
  auto [none, err] = listenerOwners("127.0.0.1:" + std::to_string(test::freePort()));
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
}

TEST(listenerOwners, aTableThatCannotBeReadIsAnError) {
  test::tempDir dir;
  // The second argument points the lookup at another directory of tables; a missing tcp table is
  // an error that names the path.
  auto [owners, err] = listenerOwners("127.0.0.1:4222", dir / "net");
  EXPECT_EQ(err.text(), "open " + dir / "net/tcp" + ": no such file or directory");
  // Without IPv6 there is no tcp6 table, and so nobody listens there.
  test::writeFile(dir / "net/tcp", "  sl  local_address\n");
  // An IPv4 table with only its header line gives no entries and no error.
  std::tie(owners, err) = listenerOwners("127.0.0.1:4222", dir / "net");
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(owners.empty());
}

}  // namespace
}  // namespace ks
