// Msrp_Session.h: an MSRP session as its owner (a media session's
// text-message stream) sees it: its states, its path, starting it actively
// or passively (RFC 4975 section 5.4), sending text messages and transfer
// parts, and the reports and received chunks it hands back; the user agent
// that makes sessions.
// Owns: a Session owns its messages (installed with the set...Message
//   calls) and posts each at most once.
// Thread: loop-bound.
// Errors: the session reports failures as state Error and as reports with
//   a failure status.
#pragma once

#include <memory>
#include <optional>

#include "Msrp_Uri.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"

namespace Msrp {

using orv::i32;
using orv::u32;
using orv::u64;
using orv::u8;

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
  virtual Path ourPath() const = 0;
  // Passive: waits for the peer's connection on their path (Listening).
  virtual void listen(const Path& theirPath) = 0;
  // Active: connects to their path (Connecting).
  virtual void connect(const Path& theirPath) = 0;
  virtual bool isSamePath(const Path& theirPath) const = 0;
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
}  // namespace Msrp
