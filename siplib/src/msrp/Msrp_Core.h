// Msrp_Core.h: what a media session's text-message stream uses of the MSRP
// stack (RFC 4975): the session factory of a user agent, one MSRP session
// with its states, sending text messages and transfer parts, the reports
// and received chunks it hands back; MSRP URIs of the path attribute; the
// text-message assembler and incoming binary transfers with the stopwatch
// that limits how long a partly received message may wait.
// The MSRP stack implements Core::Session and Core::UserAgent; until it
// exists tests drive the stream through an in-memory double.
// Owns: a Session owns its messages (installed with the set...Message
//   calls) and posts each at most once.
// Thread: logic thread only.
// Errors: parseUri() returns false on an ill-formed URI; the session
//   reports failures as state Error and as reports with a failure status.
#pragma once

#include <memory>
#include <optional>

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Msrp {

using orv::i32;
using orv::i8;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

// "msrp://host:port/session-id;tcp" or "msrps://..." (RFC 4975 section 9).
struct Uri {
  bool secure = false;
  orv::string host;  // IPv6 without brackets
  u16 port = 0;      // 0: none given
  orv::string sessionId;
  orv::string transport;
};

// Reads one path entry. False, `out` unspecified, on an ill-formed URI:
// another scheme, an empty or bracket-unbalanced host, a port that is not
// 1..65535, bytes outside the URI grammar, or no ";transport".
[[nodiscard]] bool parseUri(orv::string_const_ref text, Uri& out);
// The path-attribute text; a secure URI starts with "msrps:".
orv::string formatUri(const Uri& uri);

// Counts connected time in milliseconds: what accumulated while running,
// plus the running time since the last start. Times come from the caller.
class Stopwatch {
 public:
  void start(u64 nowMs) noexcept;
  void pause(u64 nowMs) noexcept;
  u64 elapsedMs(u64 nowMs) const noexcept;
  bool isRunning() const noexcept { return running_; }

 private:
  u64 accumulatedMs_ = 0;
  u64 startedMs_ = 0;
  bool running_ = false;
};

// A received message as the owner takes it.
struct ReceivedMessage {
  orv::string messageId;
  orv::string contentType;
  orv::array<u8> body;
  bool complete = false;  // false: what had arrived when the message was given up
};

namespace Core {

// 0 "Initializing", 1 "Ready", 2 "Listening", 3 "Connecting",
// 4 "Established", 5 "Error".
enum class SessionState : u32 { Initializing = 0, Ready = 1, Listening = 2, Connecting = 3, Established = 4, Error = 5 };
orv::string_const_ref sessionStateText(SessionState state) noexcept;

// A REPORT or transaction response for one sent message.
struct Report {
  orv::string messageId;
  orv::string statusNamespace;  // "000" for the MSRP status codes
  orv::string statusCode;       // "200" on success
};

// One received chunk (SEND request body) with its byte range.
struct Chunk {
  orv::string messageId;
  orv::string contentType;
  orv::array<u8> data;
  u64 rangeStart = 0;  // both 0: not a content chunk (skipped)
  u64 rangeEnd = 0;
  bool final = false;  // the last chunk of its message ("$")
};

struct OutgoingMessage {
  orv::string messageId;  // set by the stream's caller; reports carry it
  orv::string contentType;
  orv::array<u8> body;
};

// An outgoing binary transfer, sent in parts. State 0: more parts follow;
// 1: the last part was sent; 2: finished.
class OutgoingTransfer {
 public:
  virtual ~OutgoingTransfer() = default;
  virtual u32 state() const = 0;
  virtual bool isPending() const = 0;
  virtual orv::string messageId() const = 0;
  virtual void advance() = 0;
  virtual void complete() = 0;
  virtual void fail() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual SessionState state() const = 0;
  virtual void addContentType(orv::string_const_ref type) = 0;
  // Our path (at least one URI once Ready).
  virtual orv::array<Uri> ourPath() const = 0;
  // Passive: waits for the peer's connection on their path (Listening).
  virtual void listen(const orv::array<Uri>& theirPath) = 0;
  // Active: connects to their path (Connecting).
  virtual void connect(const orv::array<Uri>& theirPath) = 0;
  virtual bool isSamePath(const orv::array<Uri>& theirPath) const = 0;
  // Returns the id under which reports for it come back.
  virtual orv::string sendMessage(const OutgoingMessage& message) = 0;
  virtual orv::string sendTransferPart(OutgoingTransfer& transfer) = 0;
  virtual std::optional<Report> nextReport() = 0;
  virtual std::optional<Chunk> nextChunk() = 0;
  // A received message is finished with (delivered or given up).
  virtual void messageDone(orv::string_const_ref messageId) = 0;
  // A received message is refused towards the peer.
  virtual void refuseMessage(orv::string_const_ref messageId) = 0;
  // Posted once on the next state change / when reports or chunks wait.
  virtual void setStateChangedMessage(orv::auto_ptr<orv::message>&& message) = 0;
  virtual void setDataAvailableMessage(orv::auto_ptr<orv::message>&& message) = 0;
  virtual bool hasData() const = 0;
};

class UserAgent {
 public:
  virtual ~UserAgent() = default;
  virtual std::unique_ptr<Session> createSession() = 0;
};

}  // namespace Core

namespace BinaryMessage {

// Reassembles one text message from its chunks, up to a size limit.
class TextAssembler {
 public:
  TextAssembler(orv::string_const_ref messageId, orv::string_const_ref contentType, u32 maxBytes);

  void addChunk(const Core::Chunk& chunk);
  bool isComplete() const noexcept { return complete_; }
  // Failed: the message grew past the limit or a chunk lay outside it.
  bool isFailed() const noexcept { return failed_; }
  // Whether the stack must be told the message is done once it completes.
  bool needsDoneReport() const noexcept { return true; }
  Stopwatch& stopwatch() noexcept { return stopwatch_; }
  // The record of what arrived so far (the assembler is left empty).
  std::unique_ptr<ReceivedMessage> takeRecord();

 private:
  std::unique_ptr<ReceivedMessage> record_;
  u32 maxBytes_;
  bool complete_ = false;
  bool failed_ = false;
  Stopwatch stopwatch_;
};

// The storage of one incoming binary transfer (made by the context's
// factory, whose owner decides where the bytes go).
class IncomingTransfer {
 public:
  virtual ~IncomingTransfer() = default;
  virtual void addChunk(const Core::Chunk& chunk) = 0;
  virtual bool isComplete() const = 0;
  virtual bool isFailed() const = 0;
  Stopwatch& stopwatch() noexcept { return stopwatch_; }

 private:
  Stopwatch stopwatch_;
};

class TransferFactory {
 public:
  virtual ~TransferFactory() = default;
  // Null refuses the transfer.
  virtual std::unique_ptr<IncomingTransfer> create(const Core::Chunk& first) = 0;
};

}  // namespace BinaryMessage

}  // namespace Msrp
