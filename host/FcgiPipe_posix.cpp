// Only Windows web servers start the program on a pipe of theirs: on POSIX systems a FastCGI web
// server hands it a listening socket instead (FcgiServe_posix.cpp).
#include "host/FcgiPipe.h"

namespace Fcgi {

TPipeStart PipeStart() {
  return TPipeStart::None;
}

int ServePipe(const std::function<bool(std::string_view name)>&) {
  return 2;
}

int RunPipeRequest(const RequestHandler&) {
  return 2;
}

}  // namespace Fcgi
