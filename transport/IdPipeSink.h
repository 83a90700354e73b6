#pragma once
// Lets a connection's counted and until-close reads move socket bytes straight into a pipe inside
// the kernel (splice) instead of copying them through memory into a stream. A sink stands for one
// stream whose contents go to that pipe anyway; it is asked before every receive.
#include <cstdint>

#include "rtl/Classes.h"

class TIdPipeSink {
 public:
  virtual ~TIdPipeSink() = default;
  // The pipe that bytes meant for `stream` may go into, once everything written to the stream
  // so far has gone ahead of them; -1 to receive into the stream as usual.
  virtual int PipeFor(TStream& stream) = 0;
  // `count` bytes went into the pipe.
  virtual void Moved(int64_t count) = 0;
  // The pipe will not take socket bytes (it is no pipe after all, or its reader went away):
  // nothing moved, and from now on the bytes go through the stream, whose own writes meet any
  // failure of the output.
  virtual void Refused() = 0;
};
