#pragma once
// The socket calls' system headers on Windows (see IdSocketHeaders.h).
#include <winsock2.h>
#include <ws2tcpip.h>
