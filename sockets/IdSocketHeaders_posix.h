#pragma once
// The socket calls' system headers on POSIX systems (see IdSocketHeaders.h).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
