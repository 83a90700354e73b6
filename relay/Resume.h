#pragma once
// Healing a broken download: when the origin connection breaks in the middle of a file whose
// header block went out, the rest is asked for again and continues the stream. Each returns true
// when the file was completed; otherwise `failure` is what the relay ends in, and the output ends
// short. `body_base` is the response's file byte count when the file's body started.
#include <cstdint>
#include <exception>
#include <string>

#include "relay/Transfer.h"

// The HTTP file at `address`, whose first answer is the HTTP client's last response.
bool resume_http(TMyTransfer& transfer, const std::string& address, int64_t body_base,
                 std::exception_ptr& failure);
// The FTP file `path` of `size` bytes, whose body started at byte `first`.
bool resume_ftp(TMyTransfer& transfer, const std::string& address, const std::string& path,
                int64_t size, int64_t first, int64_t body_base, std::exception_ptr& failure);
