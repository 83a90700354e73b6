#include "transport/IdSocks.h"

#include "support/IdException.h"
#include "transport/IdTCPClient.h"

void NegotiateSocks(TIdTCPClient&) { throw EIdSocksError("SOCKS is not available in this build."); }
