/*
 * Picks one network interface from the adapter list. Unfit adapters are dropped first; then an
 * Ethernet or wireless adapter holding the probe address wins, and without such a match the first
 * wireless one, then the first Ethernet one.
 */
#include "service/interface.h"

#include <algorithm>

namespace zelmio::service {

using platform::Adapter;
using platform::AdapterType;

namespace {

bool kept(const Adapter& a) {
  if (!a.up) return false;
  const auto& mac = a.physical_address;
  // Only an address that is present is judged; an adapter without one goes on to the type check.
  if (!mac.empty()) {
    if (mac.size() < 4) return false;
    if (mac[0] == 0 && mac[1] == 0 && mac[2] == 0) return false;
    // Locally administered prefixes of virtual adapters.
    if (mac[0] == 0x02 || mac[0] == 0x06 || mac[0] == 0x0A) return false;
  }
  return a.type != AdapterType::SoftwareLoopback && a.type != AdapterType::Tunnel &&
         a.type != AdapterType::Unsupported;
}

}  // namespace

base::Result<platform::InterfaceId> choose_outbound_interface(const std::vector<Adapter>& adapters,
                                                              const std::optional<boost::asio::ip::address>& probe) {
  // Points into the caller's list, so list order is kept and decides between equals.
  std::vector<const Adapter*> candidates;
  for (const auto& a : adapters) {
    if (kept(a)) candidates.push_back(&a);
  }
  if (probe) {
    for (const auto* a : candidates) {
      // Other types, such as Ppp, can pass kept() but are not chosen here or below.
      if (a->type != AdapterType::Ethernet && a->type != AdapterType::Ieee80211) continue;
      if (std::find(a->unicast.begin(), a->unicast.end(), *probe) != a->unicast.end()) return a->id;
    }
  }
  // Type is the outer loop, so wireless wins even when Ethernet is listed first.
  for (auto type : {AdapterType::Ieee80211, AdapterType::Ethernet}) {
    for (const auto* a : candidates) {
      if (a->type == type) return a->id;
    }
  }
  return base::fail_other("no found match iface");
}

base::Result<platform::InterfaceId> find_outbound_interface() {
  auto adapters = platform::list_adapters();
  if (!adapters) return base::fail_other("get interface failed");
  auto probe = platform::probe_local_address(boost::asio::ip::make_address_v4("10.254.254.254"), 1);
  return choose_outbound_interface(*adapters, probe);
}

}  // namespace zelmio::service
