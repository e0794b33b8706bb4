#include <malloc.h>

#include "platform/memory.h"

namespace revozad::platform {

void ReleaseFreeMemory() {
  // glibc returns only the top of the heap by itself; this also releases
  // free pages in the middle of its arenas.
  ::malloc_trim(0);
}

}  // namespace revozad::platform
