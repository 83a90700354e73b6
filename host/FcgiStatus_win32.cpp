#include "host/FcgiStatus.h"

namespace Fcgi {

// No resident server on Windows: nothing to count.
TServerCounters* MapServerCounters() {
  return nullptr;
}

}  // namespace Fcgi
