#pragma once
// An upgrade of the resident FastCGI server without a refused connection (SIGUSR2): the server
// starts its program file anew (a package that replaced the file takes effect) with
// --listen-fd N, the listening socket it inherits, and --ready-fd M, a pipe on which the new
// server tells that it serves. Only then does the old server stop accepting; it ends once its
// requests have. Connections that arrive meanwhile wait in the socket's queue, which both
// servers take from. Under systemd (Type=notify, NotifyAccess=all) each server that comes to
// serve tells it that it is ready and the service's main process; by hand, --pid-file names it.
// Implemented per platform (FcgiUpgrade_posix.cpp; Windows has no server).
#include <functional>
#include <string>

namespace Fcgi {

// From the start of a server until its own handlers are in place (TServerSignals): the signals
// that steer it (SIGTERM, SIGINT, SIGHUP, SIGUSR2) wait, rather than end it by their default
// action while it starts (a package's upgrade may send SIGUSR2 at any moment). Nothing on Windows.
void HoldServerSignals();

// The program file this process runs, by the path it has now; empty when the system does not
// tell.
std::string ProgramFile();

// The listening socket at the descriptor `text` names (--listen-fd); raises EIdException with a
// message fit for one line on standard error when it is none.
int AdoptListener(const std::string& text);

// The descriptor `text` names (--ready-fd), or -1 with a line in `error` when it is no number of
// an open descriptor.
int AdoptReadyPipe(const std::string& text, std::string& error);

// The server serves: `pid_file` (when not empty) names this process; systemd, when
// `notify_socket` (NOTIFY_SOCKET) is set, learns that the service is ready with this process as
// its main one; the server that started this one (`ready_fd` >= 0) learns that it may end.
// What fails is told to `log`, and the server serves on.
void TellServing(const std::string& pid_file, const char* notify_socket, int ready_fd,
                 const std::function<void(const std::string& line)>& log);

// At a clean end: removes `pid_file` if it still names this process (after an upgrade it names
// the new server).
void RemovePidFile(const std::string& pid_file);

}  // namespace Fcgi
