#pragma once
// The adapter records made from GetAdaptersAddresses' list, apart from the
// call itself so that recorded lists can be read in tests.

#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/adapters.h"

namespace zelmio::platform::win {

std::vector<Adapter> adapters_from_list(const IP_ADAPTER_ADDRESSES* first);

}  // namespace zelmio::platform::win
