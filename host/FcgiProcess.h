#pragma once
// The FastCGI server's request processes: what one does with a request (FcgiProcess.cpp), and
// how the platform starts and ends them (FcgiProcess_posix.cpp). A request process runs the
// requests it is handed one after another, until the server releases its control channel (see
// TWorker).
#include <cstdint>
#include <string>
#include <vector>

#include "host/FcgiServer.h"
#include "host/FcgiServerLoop.h"

namespace Fcgi {

// In a request process, alike on every platform: runs `request` with `handler`, its records
// written on `connection` and ended, and returns the status the server is told (0 to 255): the
// handler's, or kAbortedStatus when the handler fails or the web server has gone.
uint32_t RunRequest(const RequestHandler& handler, const TRequest& request,
                    std::intptr_t connection);

// Starts a request process that runs `handler` for each request it is handed on its control
// channel (the other end is returned in `control`); false, with a line for the log in `error`,
// when none could be started. `listen_fd` is the server's listening socket, or -1: the process
// keeps nothing of the server's.
bool StartRequestProcess(const RequestHandler& handler, int listen_fd, TProcessId& id,
                         THandle& control, std::string& error);
// Ends a request process at once, wherever it waits.
void KillRequestProcess(TProcessId id);
// Tells a request process that its request numbered `number` was aborted.
void AbortRequestProcess(TProcessId id, uint32_t number);
// The request processes that ended since the last call.
std::vector<TProcessEnd> ReapRequestProcesses();

}  // namespace Fcgi
