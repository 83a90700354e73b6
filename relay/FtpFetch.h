#pragma once
// The FTP fetch of one relay.
#include <string>

#include "relay/Transfer.h"

// Anonymous login, then a file (from a restart point when the client asked for one) or a
// directory listing, streamed into the response; a broken file is resumed, a failure ends in its
// page.
void ftp_get(TMyTransfer& transfer, const std::string& address);
