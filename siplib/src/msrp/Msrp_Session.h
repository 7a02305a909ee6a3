// Msrp_Session.h: `Msrp::Core::PrivateSession`, one MSRP session of ours
// (RFC 4975) over a shared connection to the first relay: it owns its URI,
// learns its path by authenticating with every relay (RFC 4976), binds to
// the peer actively (it sends the first, empty SEND) or passively (it waits
// for the peer's first SEND), answers every SEND, and queues what it
// receives (chunks) and what comes back for what it sent (reports) for its
// owner, who reassembles messages.
//
// States (stateText), each change posted to stateNotifier():
//   Initializing --relay authentication done (authRead)-->     Ready
//   Initializing --a relay refuses or misbehaves-->            Error (1 or 2)
//   Ready        --connect() / listen() while Connected-->     Connecting / Listening
//   Ready        --connect() / listen() while not Connected--> Error (3)
//   Connecting   --200 to the first SEND and a REPORT 000 200 for it,
//                  in either order-->                          Established
//   Connecting   --another code or an unexpected report-->     Error (2)
//   Listening    --the peer's first SEND-->                    Established
//   Ready, Listening, Connecting, Established
//                --the connection leaves Connected-->          Error (3)
//   Listening, Established --a refresh AUTH fails-->           Error (1 or 2)
// Nothing leaves Error; the owner destroys a failed session.
//
// Who may speak: a SEND or REPORT is taken only when the last URI of its
// From-Path equals the last URI of the path the owner gave (the peer's own
// URI); otherwise anyone who learns our URI could send into the session. A
// refused SEND gets 403 (unless Failure-Report "no") and does not bind a
// Listening session; a refused REPORT is dropped (REPORTs are never
// answered, RFC 4975 section 7.1.2).
//
// Relay authentication (Msrp_SessionAuth.cpp): AUTH to each relay in turn,
// first without credentials, then with HTTP digest (RFC 2617) answering the
// 401; the Use-Paths make the local path; repeated 30 s before the shortest
// Expires (300 s without one, 60 s at least). A 401 to an AUTH that carried
// credentials ends in Error 1 "Unauthorized", unless it says stale=true,
// which is answered once more.
//
// Owns: its queued chunks and reports, the owner's armed messages; holds a
//   counted reference to its connection (through its observer part).
// Thread: loop-bound.
// Errors: reported by state and lastError() (the first error only), never
//   thrown.
#pragma once

#include "Msrp_Message.h"
#include "Msrp_Shared.h"
#include "orv_http_authenticator.h"
#include "orv_message.h"
#include "orv_mime.h"

namespace Msrp::Core {

// One SEND's worth of data, received or to send.
struct Chunk {
  orv::string messageId;
  orv::mime::content_type contentType;
  orv::mime::content_disposition contentDisposition;
  orv::string body;
  Continuation continuation = Continuation::Last;
  i64 start = 0;   // position of the body's first byte, counted from 0
  i64 total = -1;  // size of the whole message; -1 when unknown
};

// A REPORT or a response that came back for something we sent.
struct Report {
  orv::string transactionId;  // empty for a REPORT request
  orv::string messageId;
  orv::string statusNamespace;  // "000" for responses
  orv::string statusCode;
  orv::string reason;
  // From its byte range when that has a start of 1 or more and a known end
  // not below start - 1; else both 0.
  i64 start = 0;  // counted from 0
  i64 length = 0;
};

class PrivateSession final : public Shared::Endpoint {
 public:
  enum class State : u32 { Initializing = 0, Ready = 1, Listening = 2, Connecting = 3, Established = 4, Error = 5 };
  // "None", "Unauthorized", "Protocol Error", "Not Connected".
  enum class ErrorCode : u32 { None = 0, Unauthorized = 1, ProtocolError = 2, NotConnected = 3 };
  // The names in logs; "!!!!" for other values.
  static orv::string_const_ref stateText(State state) noexcept;
  static orv::string_const_ref errorText(ErrorCode code) noexcept;

  // The AUTH refresh comes this long before the interval ends; intervals
  // are at least kMinRefreshSeconds and start at kDefaultRefreshSeconds.
  static constexpr u32 kRefreshLeadSeconds = 30;
  static constexpr u32 kMinRefreshSeconds = 60;
  static constexpr u32 kDefaultRefreshSeconds = 300;

  // Made by the user agent on one of its connections.
  explicit PrivateSession(const orv::shared_ptr<Shared>& shared);
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  // On a Ready session: binds actively (the first SEND goes out) or waits
  // for the peer's first SEND, on the peer's path; a bound session binds
  // again to a new path. Nothing on a session in Error.
  void connect(const Path& remotePath);
  void listen(const Path& remotePath);
  // Sends one chunk on an Established session; returns the transaction id
  // its response will carry.
  orv::string sendChunk(const Chunk& chunk, ReportPolicy successReport);
  // The oldest queued record; null when none waits.
  orv::auto_ptr<Chunk> popChunk();
  orv::auto_ptr<Report> popReport();
  // Later SENDs of that message are refused with 413.
  void abortMessage(orv::string_const_ref messageId);

  State state() const noexcept { return state_; }
  ErrorCode lastError() const noexcept { return lastError_; }
  const Uri& ownUri() const override { return ownUri_; }
  // The relays, then our own URI: what the peer must use to reach us.
  const Path& localPath() const noexcept { return localPath_; }
  const Path& remotePath() const noexcept { return remotePath_; }
  const Shared& shared() const noexcept { return observer_.shared(); }
  // Arm them with the owner's messages: posted on every state change, when
  // a refresh changed the local path, when a chunk or a report was queued.
  orv::notifier& stateNotifier() noexcept { return stateNotifier_; }
  orv::notifier& pathNotifier() noexcept { return pathNotifier_; }
  orv::notifier& dataNotifier() noexcept { return dataNotifier_; }

  // The content types the session takes; "*" stands for any type or
  // subtype. Empty: every SEND with a body is refused.
  orv::array<orv::mime::content_type> acceptTypes;

  // From the connection.
  void receive(orv::auto_ptr<Message> message) override;
  bool hasFailed() const override { return state_ == State::Error; }
  void sharedEnteredState();

  // Relay authentication: a new round (from the first relay), the round
  // forgotten, and a response to our AUTH.
  void startAuth();
  void resetAuth();
  void authRead(const Response& response);

 private:
  void setState(State next);
  void setStateError(ErrorCode code, orv::string_const_ref details);
  // The part both starts share: false (and Error 3 when the connection is
  // down) when the session cannot start.
  bool start(State next, const Path& remotePath);
  Shared& link() const noexcept { return observer_.shared(); }

  void fillPaths(Message& message, bool isResponse) const;
  orv::auto_ptr<Request> buildSend(const Chunk& chunk, const ByteRange& range) const;
  void sendResponse(const Request& request, i32 code);
  void sendReport(const Request& send, i32 code);
  // Whether the request comes from the peer we were given.
  bool isFromPeer(const Request& request) const noexcept;
  bool acceptsContentType(const orv::mime::content_type& type) const noexcept;
  bool isAborted(orv::string_const_ref messageId) const noexcept;
  void sendRead(const Request& send);
  void reportRead(const Request& report);
  void responseRead(const Response& response);
  // Sets start and length from the range and queues the record.
  void queueReport(orv::auto_ptr<Report> report, const ByteRange& range);
  void handshakeReportRead(const Request& report);

  // Msrp_SessionAuth.cpp
  void newDigestClient(u32 relay);
  void sendAuth();
  Uri relayUri(u32 relay) const;

  Shared::Observer observer_;
  orv::string channel_;
  ErrorCode lastError_ = ErrorCode::None;
  State state_ = State::Initializing;
  orv::notifier stateNotifier_;
  orv::notifier pathNotifier_;
  orv::notifier dataNotifier_;
  Uri ownUri_;
  Path localPath_;
  Path remotePath_;
  Path relayPath_;
  // The relay authentication round.
  Path usePath_;
  u32 refreshSeconds_ = kDefaultRefreshSeconds;
  u32 relayIndex_ = 0;
  orv::auto_ptr<orv::network::http::auth::digest::authenticator> digest_;
  bool credentialsSent_ = false;
  bool staleAnswered_ = false;
  orv::notifier refreshTimer_;
  orv::string pendingAuthTransactionId_;
  orv::string handshakeTransactionId_;
  orv::string handshakeMessageId_;
  orv::array<orv::auto_ptr<Chunk>> chunks_;
  orv::array<orv::auto_ptr<Report>> reports_;
  orv::array<orv::string> abortedMessageIds_;  // sorted, distinct
};

}  // namespace Msrp::Core
