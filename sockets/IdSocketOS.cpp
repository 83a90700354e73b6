// What both platforms' socket files share that needs no system header.
#include "sockets/IdSocketOS.h"

namespace {
thread_local int last_error = 0;
}  // namespace

namespace IdSocketOS {

int LastError() {
  return last_error;
}

void SetLastError(int error_number) {
  last_error = error_number;
}

}  // namespace IdSocketOS
