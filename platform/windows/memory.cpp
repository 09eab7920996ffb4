#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace zelmio::platform {

void trim_memory() {
  // The C runtime's heap first, then every heap of the process: HeapCompact
  // coalesces free blocks and decommits the large free ones.
  (void)_heapmin();
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps);
  if (count > 64) count = 64;
  for (DWORD i = 0; i < count; ++i) (void)HeapCompact(heaps[i], 0);
}

}  // namespace zelmio::platform
