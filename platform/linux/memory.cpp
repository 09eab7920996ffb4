/*
 * Asks the allocator to return free heap memory to the system.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace zelmio::platform {

void trim_memory() { (void)malloc_trim(0); }

}  // namespace zelmio::platform
