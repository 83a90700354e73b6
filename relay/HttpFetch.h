#pragma once
// The HTTP fetch of one relay.
#include <string>

#include "relay/Transfer.h"

// HEAD for the content type, then GET streamed into the response under a header block built
// from the GET's answer; redirects are followed, a broken file is resumed, a failure ends in its
// page.
void http_get(TMyTransfer& transfer, const std::string& address);
