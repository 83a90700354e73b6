/*
 * Turns a handler's exception into a status and still closes the records.
 */
#include "host/FcgiProcess.h"

namespace Fcgi {

uint32_t RunRequest(const RequestHandler& handler, const TRequest& request,
                    std::intptr_t connection) {
  int status = kAbortedStatus;
  TRecordWriter out(connection, request.Id);
  try {
    status = handler(request, out);
  } catch (...) {
    status = kAbortedStatus;
  }
  try {
    out.Close();
  } catch (...) {
    status = kAbortedStatus;
  }
  // Keeps the low byte: -1 becomes 255, 256 becomes 0.
  return static_cast<uint32_t>(status & 0xff);
}

}  // namespace Fcgi
