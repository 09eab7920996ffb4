#pragma once
// Giving freed memory back to the system. The allocator keeps what
// connections freed for its next requests; after a burst of connections has
// ended, that is resident memory nobody uses.

namespace zelmio::platform {

// Returns the allocator's free memory to the system, as far as it can.
// Costs a walk over the heap: call it when a burst is over, not per
// connection.
void trim_memory();

}  // namespace zelmio::platform
