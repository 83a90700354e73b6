#pragma once
// One TCP connection: an input queue fed through a fixed receive block, line, counted and
// until-close reads, writes of bytes, lines and streams, work events while data moves, and one
// uniform way of noticing a peer's close.
#include <cstdint>
#include <memory>
#include <string>

#include "rtl/Classes.h"
#include "support/IdComponent.h"
#include "support/IdException.h"

class TIdSocketHandle;
class TIdConnectionIntercept;
class TIdBuffer;
class TIdPipeSink;
class TIdInterceptState;

// An open connection taken out of its client between two exchanges, to carry a later client's:
// the socket, and what the client's intercept held of it. It carries no request of its own.
// Released, it closes the socket without a word to the peer.
struct TIdIdleConnection {
  TIdIdleConnection();
  ~TIdIdleConnection();
  std::unique_ptr<TIdSocketHandle> Socket;
  bool Intercepted = false;  // the intercept was enabled: its state goes with the socket
  std::unique_ptr<TIdInterceptState> InterceptState;
  // The address its destination was judged at (empty when none was): a later client's target
  // rules judge it again before the connection serves it.
  std::string TargetIP;
};

// Time-outs are milliseconds; this is the only negative value used.
inline constexpr int IdTimeoutInfinite = -2;

// ReadLine gives up on a peer that queues more than this without a line end, ReadReply on a reply
// whose lines together pass it: the connection is closed and the read fails as if the peer had
// closed it.
inline constexpr int64_t IdMaxLineLength = 1048576;

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* owner = nullptr);
  ~TIdTCPConnection() override;

  // Published settings
  bool ASCIIFilter = false;     // clear the top bit of every received byte
  TNotifyEvent OnDisconnected;  // after this side closed the socket
  int32_t SendBufferSize = 32768;
  // Longest silence in milliseconds that a read waiting without a limit of its own accepts
  // (IdTimeoutInfinite: none). When it passes, the connection is closed and the read fails with
  // 10060 "Connection timed out."; a peer that keeps sending, however slowly, is never cut.
  int32_t ReadTimeout = IdTimeoutInfinite;
  // When set, ReadToStream moves the bytes meant for the sink's stream into its pipe without
  // copying them (never while an intercept is enabled or ASCIIFilter is set); the waits, the
  // silence bound, the work events and the failures are those of the copying path. Used, not
  // owned.
  TIdPipeSink* PipeSink = nullptr;
  int32_t RecvBufferSize() const;
  void SetRecvBufferSize(int32_t size);
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  void SetIntercept(TIdConnectionIntercept* intercept);
  bool InterceptEnabled() const { return intercept_enabled_; }
  void SetInterceptEnabled(bool enabled);

  TIdSocketHandle& Socket() { return *socket_; }
  const TIdSocketHandle& Socket() const { return *socket_; }
  bool PeerClosed() const { return peer_closed_; }
  bool LineTimedOut() const { return line_timed_out_; }

  // Connection state and closing
  virtual void NotifyDisconnected();
  virtual void ClearConnectionState();
  virtual std::string ReadUntilClosed();
  virtual void CheckClosed(bool raise_if_closed, bool ignore_queued);
  // Takes in what has already arrived, without waiting, and so notices a close the peer sent.
  virtual void PollClosed(bool raise_if_closed);
  virtual bool IsConnected();
  virtual void CloseConnection();
  virtual void DropConnection();
  // Hands the open connection (nothing queued from it) to the caller and leaves this object
  // unconnected, the socket open, without events; AdoptConnection takes one in while unconnected,
  // as if it had been opened here (the intercept enabled as it was when it was taken).
  std::unique_ptr<TIdIdleConnection> TakeConnection();
  void AdoptConnection(std::unique_ptr<TIdIdleConnection> connection);

  // Reading. A timeout of IdTimeoutInfinite means "as long as ReadTimeout allows", 0 "only what
  // has already arrived".
  virtual int ReceiveFromSocket(bool raise_if_closed, int timeout, bool to_queue,
                                TIdBuffer* block = nullptr);
  int64_t InputSize() const;
  // The next line; an empty terminator means LF with an optional CR before it.
  virtual std::string ReadLine(const std::string& terminator = std::string(),
                               int timeout = IdTimeoutInfinite);
  std::string ReadNonEmptyLine();
  void ReadBytes(void* buffer, int count);
  int32_t ReadInt32(bool convert = true);
  virtual std::string ExtractText(int count);
  virtual void ConsumeInput(int64_t count);
  std::string ReadAvailable();
  // byte_count -1 without until_closed: a 4-byte size prefix in network order comes first.
  void ReadToStream(TStream& stream, int64_t byte_count = -1, bool until_closed = false);

  // Writing
  void WriteBytes(const void* buffer, int count);
  virtual void WriteText(const std::string& text);
  virtual void WriteLine(const std::string& text);
  void WriteLines(const TStringList& lines);
  void WriteInt32(int32_t value, bool convert = true);
  virtual void WriteFromStream(TStream& stream, bool from_start = true, bool with_size = true);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // The one wait for the socket to become readable (or closed) before a receive or a splice. A
  // wait without a limit of its own (IdTimeoutInfinite) is bounded by ReadTimeout: when that
  // passes the connection is closed and 10060 raised. False when a limit of its own passed.
  bool WaitForData(int timeout);

  // The splice path (IdTCPConnectionSplice.cpp). One splice of up to `size` socket bytes into
  // `pipe`, with the waits, work event and close handling of ReceiveFromSocket; -1 when the pipe
  // refused socket bytes (nothing moved).
  int SpliceFromSocket(bool raise_if_closed, int pipe, int size);
  // One ReadToStream's use of the pipe sink: asked before every receive, it splices the bytes
  // meant for the stream while the sink offers a pipe, and leaves the socket blocking again.
  class TSpliceRun {
   public:
    TSpliceRun(TIdTCPConnection& connection, TStream& stream);
    ~TSpliceRun();
    TSpliceRun(const TSpliceRun&) = delete;
    TSpliceRun& operator=(const TSpliceRun&) = delete;
    // Bytes spliced (0: the peer closed), or -1 when these bytes go through the stream.
    int Move(bool raise_if_closed, int size);

   private:
    TIdTCPConnection& connection_;
    TStream& stream_;
    bool may_splice_;
    bool non_blocking_ = false;
  };

  std::unique_ptr<TIdSocketHandle> socket_;
  std::unique_ptr<TIdBuffer> input_queue_;
  std::unique_ptr<TIdBuffer> receive_block_;
  bool peer_closed_ = false;
  TIdConnectionIntercept* intercept_ = nullptr;  // used, not owned
  bool intercept_enabled_ = false;
  bool line_timed_out_ = false;
};
