#pragma once
// Where one relay's response goes. The relay writes through this and nothing else, so it never
// learns whether its bytes become a CGI program's standard output, FastCGI records or anything
// else; a channel in turn knows nothing of header blocks, pages or files. One channel serves one
// response: the host makes it, hands it to RunRelay, and ends with it.
#include <cstdint>
#include <string_view>

class TOutputChannel {
 public:
  virtual ~TOutputChannel() = default;

  // Hands all of `data` to the client, or raises EInOutError when it cannot (the client went
  // away). Bytes the call failed on may have reached the client in part.
  virtual void Write(std::string_view data) = 0;

  // Zero copy: a pipe into the client that socket bytes may be spliced into (the kernel moves
  // them from the connection without a copy through memory), or -1 when there is none. Every
  // byte written before a splice has reached the pipe ahead of it. Asked at most once per
  // response, when the first body could take that way.
  virtual int SplicePipe() { return -1; }
  // `count` bytes went into SplicePipe() by splicing.
  virtual void Spliced(int64_t count) { (void)count; }

  // One line for the error log, its line end ("\n") included. A line that cannot be written is
  // lost: that is never a failure of the response.
  virtual void Log(std::string_view line) = 0;

  // The response is complete; `exit_status` is what the relay returns for it (0, or 1 when the
  // output failed). Nothing is written after this.
  virtual void End(int exit_status) = 0;

  // True once the channel knows that the client went away, for a relay that waits on the origin
  // and wants to stop early. Never waits; false when the channel cannot tell.
  virtual bool ClientGone() = 0;
};
