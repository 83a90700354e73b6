#include "host/FcgiSignals.h"

namespace Fcgi {

// No FastCGI server on Windows: a request is never aborted by one.
void HoldAborts() {}
void ReleaseAborts() {}

}  // namespace Fcgi
