#include <sys/mman.h>

#include <new>

#include "host/FcgiStatus.h"

namespace Fcgi {

TServerCounters* MapServerCounters() {
  // Shared and anonymous: every request process forked from the server sees the same pages.
  void* block = ::mmap(nullptr, sizeof(TServerCounters), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  return new (block) TServerCounters;
}

}  // namespace Fcgi
