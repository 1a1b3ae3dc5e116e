/*
 * Checks which peers share one key and how many connections are admitted per key and in total.
 * admit gives out a ticket while there is room, and the place comes back when the ticket is
 * destroyed, so the tests keep tickets in a vector for as long as the places should stay taken.
 */
#include "http/connection_cap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace zorvin {
namespace {

// Both pointers view the same storage. IPv4 is tried first, and the family is set to match the
// reading that succeeded.
sockaddr_storage peer(const char* address) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
    v6->sin6_family = AF_INET6;
  }
  return storage;
}

// Loopback peers share the empty key in each of their forms, and a mapped IPv4 address counts as
// the plain one, so switching between IPv4 and IPv6 wins no extra places.
TEST(ConnectionCap, WhomAPeerCountsAs) {
  EXPECT_EQ(connectionCap::keyOf(peer("127.0.0.1")), "");
  EXPECT_EQ(connectionCap::keyOf(peer("127.9.9.9")), "");
  EXPECT_EQ(connectionCap::keyOf(peer("::1")), "");
  EXPECT_EQ(connectionCap::keyOf(peer("::ffff:127.0.0.1")), "");
  EXPECT_EQ(connectionCap::keyOf(peer("192.168.1.7")),
            connectionCap::keyOf(peer("::ffff:192.168.1.7")));
  EXPECT_NE(connectionCap::keyOf(peer("192.168.1.7")), connectionCap::keyOf(peer("192.168.1.8")));
  // One computer may take any address of its IPv6 network.
  EXPECT_EQ(connectionCap::keyOf(peer("2001:db8:1:2::7")),
            connectionCap::keyOf(peer("2001:db8:1:2:aaaa::9")));
  // These differ in the fourth group, the last one inside the 64-bit network part.
  EXPECT_NE(connectionCap::keyOf(peer("2001:db8:1:2::7")),
            connectionCap::keyOf(peer("2001:db8:1:3::7")));
}

TEST(ConnectionCap, PlacesPerAddressAndGivenBack) {
  // The large budget leaves the limit of 2 per address as the one that refuses.
  connectionCap cap(2, budgetFor(1 << 20));
  std::vector<connectionCap::ticket> held;
  for (int i = 0; i < 2; ++i) {
    auto place = cap.admit(peer("192.168.1.7"));
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(cap.admit(peer("192.168.1.7")));
  EXPECT_FALSE(cap.admit(peer("::ffff:192.168.1.7")));
  // A ticket that is not stored is given back at the end of its statement, so only those in held
  // stay counted.
  EXPECT_TRUE(cap.admit(peer("192.168.1.8")));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cap.admit(peer("127.0.0.1")));
  held.pop_back();
  EXPECT_TRUE(cap.admit(peer("192.168.1.7")));
}

// At the network's part of the budget another computer waits its turn,
// while this computer still gets in up to the whole.
TEST(ConnectionCap, TheBudgetKeepsThisComputersShare) {
  // A small limit keeps a quarter for the hub's own descriptors.
  connectionBudget budget = budgetFor(96);
  // A quarter of 96 is 24; that leaves 72, and 36 is half of it. For 4096 the result 2016 is half
  // of 4096 - 64, so far less than a quarter is kept there.
  ASSERT_EQ(budget.all, 36u);
  ASSERT_EQ(budget.network, 32u);
  EXPECT_EQ(budgetFor(4096).all, 2016u);
  connectionCap cap(CONNECTIONS_PER_ADDRESS, budget);
  std::vector<connectionCap::ticket> held;
  // Each connection has its own address, so the limit per address cannot be what stops the 33rd.
  for (int i = 0; i < 32; ++i) {
    auto place = cap.admit(peer(("192.168.1." + std::to_string(i)).c_str()));
    ASSERT_TRUE(place) << i;
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(cap.admit(peer("192.168.1.99")));
  // 36 - 32 leaves four places that only this computer can take.
  for (int i = 0; i < 4; ++i) {
    auto place = cap.admit(peer("127.0.0.1"));
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(cap.admit(peer("::1")));
  EXPECT_EQ(cap.open(), 36u);
  held.clear();
  EXPECT_EQ(cap.open(), 0u);
  EXPECT_TRUE(cap.admit(peer("192.168.1.99")));
}

}  // namespace
}  // namespace zorvin
