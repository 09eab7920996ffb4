/*
 * Runs the interface choice over hand-made adapter lists, so the result does not depend on the
 * network of the machine running the tests. Each row gives the adapters, the probe address and the
 * id expected to win.
 */
#include <gtest/gtest.h>

#include "service/interface.h"

namespace zelmio::service {
namespace {

using platform::Adapter;
using platform::AdapterType;
namespace ip = boost::asio::ip;

// The default MAC passes the filter, so a row that leaves it out tests something else. A null addr
// leaves the adapter without unicast addresses, so it cannot match a probe.
Adapter adapter(std::uint64_t id, AdapterType type, const char* addr, bool up = true,
                std::vector<std::uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}) {
  Adapter a;
  a.id = id;
  a.type = type;
  a.up = up;
  a.physical_address = std::move(mac);
  if (addr) a.unicast.push_back(ip::make_address(addr));
  return a;
}

TEST(OutboundInterface, ChoiceRules) {
  auto probe = std::optional<ip::address>(ip::make_address("192.168.1.5"));
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::optional<ip::address> probe;
    // Empty means that no adapter may be chosen and the call must fail.
    std::optional<std::uint64_t> chosen;
  } cases[] = {
      {"wired holds the route, wireless also up",
       {adapter(1, AdapterType::Ieee80211, "10.0.0.2"), adapter(2, AdapterType::Ethernet, "192.168.1.5")}, probe, 2},
      {"no route: wireless before ethernet whatever the order",
       {adapter(1, AdapterType::Ethernet, "10.0.0.3"), adapter(2, AdapterType::Ieee80211, "10.0.0.2")},
       std::nullopt, 2},
      {"ppp holding the probe address is passed over",
       {adapter(1, AdapterType::Ppp, "192.168.1.5"), adapter(2, AdapterType::Ethernet, "10.0.0.3")}, probe, 2},
      {"locally administered MAC never chosen",
       {adapter(1, AdapterType::Ethernet, "192.168.1.5", true, {0x02, 0, 0, 0, 0, 1})}, probe, std::nullopt},
      {"MAC 06 and 0A prefixes, 00-00-00 and short MACs refused",
       {adapter(1, AdapterType::Ethernet, nullptr, true, {0x06, 1, 2, 3, 4, 5}),
        adapter(2, AdapterType::Ethernet, nullptr, true, {0x0A, 1, 2, 3, 4, 5}),
        adapter(3, AdapterType::Ethernet, nullptr, true, {0x00, 0, 0, 3, 4, 5}),
        adapter(4, AdapterType::Ethernet, nullptr, true, {0x52, 1, 2})},
       std::nullopt, std::nullopt},
      {"adapters without MAC are fine", {adapter(5, AdapterType::Ethernet, nullptr, true, {})}, std::nullopt, 5},
      {"down, loopback, tunnel, unsupported never chosen",
       {adapter(1, AdapterType::Ethernet, "192.168.1.5", false), adapter(2, AdapterType::SoftwareLoopback, nullptr),
        adapter(3, AdapterType::Tunnel, nullptr), adapter(4, AdapterType::Unsupported, nullptr)},
       probe, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = choose_outbound_interface(c.adapters, c.probe);
    if (c.chosen) {
      // ASSERT rather than EXPECT, because the next line reads the value; a failure here also ends
      // the remaining rows.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.chosen) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), "no found match iface") << c.name;
    }
  }
}

}  // namespace
}  // namespace zelmio::service
