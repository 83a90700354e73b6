#pragma once
// The system's headers that declare the socket calls and addresses, which the two platforms
// name differently: this header only chooses the platform's own list, so that the code over
// them (IdSocketOS_shared.h) compiles on its own on both and holds no platform test.
#if defined(_WIN32)
#include "sockets/IdSocketHeaders_win32.h"
#else
#include "sockets/IdSocketHeaders_posix.h"
#endif
