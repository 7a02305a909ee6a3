// The session: states, starting, sending, and what it receives; the relay
// authentication is in Msrp_SessionAuth.cpp.
#include "Msrp_Session.h"

#include <atomic>

#include "orv_format.h"
#include "orv_incident.h"

namespace Msrp::Core {
namespace {

std::atomic<u64> g_nextSessionIdentity{1};

i32 lowerBound(const orv::array<orv::string>& sorted, orv::string_const_ref text) noexcept {
  i32 first = 0;
  i32 count = sorted.size();
  while (count > 0) {
    const i32 half = count / 2;
    if (orv::string::compare(sorted[first + half], text) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

// Content types move only; a chunk and the SEND it becomes each keep one.
void copyContentType(orv::mime::content_type& to, const orv::mime::content_type& from) {
  to.type = from.type;
  to.subtype = from.subtype;
  to.parameters = from.parameters;
}

bool matches(orv::string_const_ref wanted, orv::string_const_ref actual) noexcept {
  return (wanted.size() == 1 && wanted[0] == '*') || orv::string::equals_nocase(wanted, actual);
}

}  // namespace

orv::string_const_ref PrivateSession::stateText(State state) noexcept {
  switch (state) {
    case State::Initializing: return "Initializing";
    case State::Ready: return "Ready";
    case State::Listening: return "Listening";
    case State::Connecting: return "Connecting";
    case State::Established: return "Established";
    case State::Error: return "Error";
  }
  return "!!!!";
}

orv::string_const_ref PrivateSession::errorText(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::None: return "None";
    case ErrorCode::Unauthorized: return "Unauthorized";
    case ErrorCode::ProtocolError: return "Protocol Error";
    case ErrorCode::NotConnected: return "Not Connected";
  }
  return "!!!!";
}

// --- Life ---

PrivateSession::PrivateSession(const orv::shared_ptr<Shared>& shared) : observer_(shared) {
  observer_.enteredState = [this] { sharedEnteredState(); };
  channel_.append(shared->channel()).append_format("MsrpSession[%{}]", g_nextSessionIdentity.fetch_add(1));
  const orv::array<Relay>& relays = shared->settings().relays;
  ownUri_.scheme = !relays.empty() && relays[0].useTls ? "msrps" : "msrp";
  ownUri_.sessionId = newSessionId();
  ownUri_.transport = "tcp";
  shared->add(*this);
  sharedEnteredState();
}

PrivateSession::~PrivateSession() { link().remove(*this); }

void PrivateSession::setState(State next) {
  if (next == state_) return;
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::PrivateSession::setState");
    log.set_string_attribute("Session Id", ownUri_.sessionId);
    log.set_attribute("Current State", stateText(state_));
    log.set_attribute("Next State", stateText(next));
  }
  state_ = next;
  stateNotifier_.post();
  link().notifySessionsChanged();
}

void PrivateSession::setStateError(ErrorCode code, orv::string_const_ref details) {
  if (lastError_ == ErrorCode::None) lastError_ = code;
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::PrivateSession::setStateError");
    log.set_string_attribute("Session Id", ownUri_.sessionId);
    log.set_attribute("Error", errorText(code));
    log.set_attribute("Details", details.empty() ? orv::string_const_ref("-") : details);
  }
  setState(State::Error);
}

void PrivateSession::sharedEnteredState() {
  const Shared::State connection = link().state();
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::PrivateSession::sharedEnteredState");
    log.set_string_attribute("Session Id", ownUri_.sessionId);
    log.set_attribute("Session State", stateText(state_));
    log.set_attribute("Shared State", Shared::stateText(connection));
  }
  const bool connected = connection == Shared::State::Connected;
  switch (state_) {
    case State::Initializing:
      if (connected) {
        // Our URI names the connection's local end (RFC 4975 section 6).
        orv::network::address local;
        if (link().localAddress(local)) {
          ownUri_.address = local;
          ownUri_.address.host_name = orv::string();
          ownUri_.address.certificate_name = orv::string();
        }
        startAuth();
      } else {
        pendingAuthTransactionId_ = orv::string();
        resetAuth();
      }
      break;
    case State::Ready:
    case State::Listening:
    case State::Connecting:
    case State::Established:
      if (!connected) setStateError(ErrorCode::NotConnected, {});
      break;
    case State::Error:
      break;
  }
}

// --- Starting ---

bool PrivateSession::start(State next, const Path& remotePath) {
  if (state_ == State::Error) return false;
  if (link().state() != Shared::State::Connected) {
    setStateError(ErrorCode::NotConnected, {});
    return false;
  }
  setState(next);
  remotePath_ = remotePath;
  return true;
}

void PrivateSession::connect(const Path& remotePath) {
  if (!start(State::Connecting, remotePath)) return;
  // RFC 4975 section 5.4: the active side binds with a SEND that has no
  // body and asks for a success report.
  Chunk empty;
  empty.messageId = newMessageId();
  orv::auto_ptr<Request> send = buildSend(empty, ByteRange{});
  send->successReport = ReportPolicy::Yes;
  send->failureReport = ReportPolicy::Yes;
  handshakeTransactionId_ = send->transactionId;
  handshakeMessageId_ = send->messageId;
  link().send(std::move(send));
}

void PrivateSession::listen(const Path& remotePath) { (void)start(State::Listening, remotePath); }

// --- Sending ---

void PrivateSession::fillPaths(Message& message, bool isResponse) const {
  message.fromPath.clear();
  message.fromPath.push_back(ownUri_);
  message.toPath.clear();
  for (i32 i = localPath_.size() - 1; i-- > 0;) message.toPath.push_back(localPath_[i]);
  for (const Uri& uri : remotePath_) message.toPath.push_back(uri);
  // A response goes back to the previous hop only (RFC 4975 section 7.2).
  if (isResponse && message.toPath.size() > 1) message.toPath.erase(1, message.toPath.size() - 1);
}

orv::auto_ptr<Request> PrivateSession::buildSend(const Chunk& chunk, const ByteRange& range) const {
  orv::auto_ptr<Request> send = newRequest("SEND");
  fillPaths(*send, false);
  send->messageId = chunk.messageId;
  copyContentType(send->contentType, chunk.contentType);
  send->contentDisposition = chunk.contentDisposition;
  send->body = chunk.body;
  send->continuation = chunk.continuation;
  send->byteRange = range.isZero() ? ByteRange{1, 0, 0} : range;
  return send;
}

orv::string PrivateSession::sendChunk(const Chunk& chunk, ReportPolicy successReport) {
  const i64 length = chunk.body.size();
  ByteRange range;
  range.start = chunk.start + 1;
  // RFC 4975 section 7.1.1: a large chunk may leave its end open ("*").
  range.end = length > kMaxBodyWithKnownEnd ? -1 : chunk.start + length;
  range.total = chunk.continuation == Continuation::Last && chunk.total < 0 ? chunk.start + length : chunk.total;
  orv::auto_ptr<Request> send = buildSend(chunk, range);
  send->successReport = successReport;
  orv::string transactionId = send->transactionId;
  link().send(std::move(send));
  return transactionId;
}

void PrivateSession::sendResponse(const Request& request, i32 code) {
  orv::auto_ptr<Response> response = orv::make_auto<Response>();
  fillPaths(*response, true);
  response->transactionId = request.transactionId;
  response->messageId = request.messageId;
  response->statusCode = orv::format("%{}", code);
  response->reason = statusText(code);
  link().send(std::move(response));
}

void PrivateSession::sendReport(const Request& send, i32 code) {
  orv::auto_ptr<Request> report = newRequest("REPORT");
  fillPaths(*report, false);
  orv::string status = orv::format("000 %{}", code);
  const orv::string_const_ref text = statusText(code);
  if (!text.empty()) status.append(" ").append(text);
  report->headers.get_or_add_nocase("Status").value = status;
  report->messageId = send.messageId;
  const i64 length = send.body.size();
  // A SEND without Byte-Range is the whole message (RFC 4975 section
  // 7.1.1): the report covers 1 to its length, never a range without start.
  const i64 start = send.byteRange.start >= 1 ? send.byteRange.start : 1;
  const i64 total = send.byteRange.start >= 1 ? send.byteRange.total : length;
  report->byteRange = ByteRange{start, start + length - 1, total};
  link().send(std::move(report));
}

orv::auto_ptr<Chunk> PrivateSession::popChunk() {
  if (chunks_.empty()) return {};
  orv::auto_ptr<Chunk> chunk = std::move(chunks_[0]);
  chunks_.erase(0, 1);
  return chunk;
}

orv::auto_ptr<Report> PrivateSession::popReport() {
  if (reports_.empty()) return {};
  orv::auto_ptr<Report> report = std::move(reports_[0]);
  reports_.erase(0, 1);
  return report;
}

void PrivateSession::abortMessage(orv::string_const_ref messageId) {
  const i32 at = lowerBound(abortedMessageIds_, messageId);
  if (at < abortedMessageIds_.size() && abortedMessageIds_[at].ref() == messageId) return;
  abortedMessageIds_.insert(at, orv::string(messageId));
}

bool PrivateSession::isAborted(orv::string_const_ref messageId) const noexcept {
  const i32 at = lowerBound(abortedMessageIds_, messageId);
  return at < abortedMessageIds_.size() && abortedMessageIds_[at].ref() == messageId;
}

// --- Receiving ---

void PrivateSession::receive(orv::auto_ptr<Message> message) {
  const Response* response = message->asResponse();
  const Request* request = message->asRequest();
  const bool forAuth = response != nullptr && !pendingAuthTransactionId_.empty() &&
                       response->transactionId.ref() == pendingAuthTransactionId_.ref();
  switch (state_) {
    case State::Initializing:
      if (forAuth) authRead(*response);
      break;
    case State::Listening:
    case State::Established:
      if (forAuth) {
        authRead(*response);
      } else if (response != nullptr) {
        responseRead(*response);
      } else if (request->method.ref() == "SEND") {
        sendRead(*request);
      } else if (request->method.ref() == "REPORT") {
        reportRead(*request);
      }
      break;
    case State::Connecting:
      if (response != nullptr && !handshakeTransactionId_.empty() &&
          response->transactionId.ref() == handshakeTransactionId_.ref()) {
        handshakeTransactionId_ = orv::string();
        i32 code = 0;
        if (!parseStatusCode(response->statusCode, code) || code != 200) {
          setStateError(ErrorCode::ProtocolError, "Unexpected response code.");
        } else if (handshakeMessageId_.empty()) {
          setState(State::Established);
        }
      } else if (request != nullptr && !handshakeMessageId_.empty() &&
                 request->messageId.ref() == handshakeMessageId_.ref()) {
        handshakeReportRead(*request);
      }
      break;
    case State::Ready:
    case State::Error:
      break;
  }
}

bool PrivateSession::isFromPeer(const Request& request) const noexcept {
  return !remotePath_.empty() && !request.fromPath.empty() &&
         request.fromPath[request.fromPath.size() - 1].equals(remotePath_[remotePath_.size() - 1]);
}

bool PrivateSession::acceptsContentType(const orv::mime::content_type& type) const noexcept {
  for (i32 i = acceptTypes.size(); i-- > 0;) {
    if (matches(acceptTypes[i].type, type.type) && matches(acceptTypes[i].subtype, type.subtype)) return true;
  }
  return false;
}

void PrivateSession::sendRead(const Request& send) {
  const auto reject = [&](orv::string_const_ref reason, i32 code, bool report) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::PrivateSession::sendRead\nRejecting the received message.");
      log.set_string_attribute("Session Id", ownUri_.sessionId);
      log.set_attribute("Reason", reason);
      if (code == 415) {
        orv::string type;
        send.contentType.format(type);
        log.set_string_attribute("Content Type", type);
      }
    }
    if (send.failureReport == ReportPolicy::No) return;
    sendResponse(send, code);
    if (report) sendReport(send, code);
  };
  if (!isFromPeer(send)) {
    reject("The sender is not the session's peer.", 403, false);
    return;
  }
  if (state_ == State::Listening) setState(State::Established);
  if (!send.body.empty() && !acceptsContentType(send.contentType)) {
    reject("Unexpected content type.", 415, true);
    return;
  }
  if (isAborted(send.messageId)) {
    reject("Message has been aborted on local side.", 413, true);
    return;
  }
  sendResponse(send, 200);
  if (send.successReport == ReportPolicy::Yes) sendReport(send, 200);

  orv::auto_ptr<Chunk> chunk = orv::make_auto<Chunk>();
  chunk->messageId = send.messageId;
  copyContentType(chunk->contentType, send.contentType);
  chunk->contentDisposition = send.contentDisposition;
  chunk->body = send.body;
  chunk->continuation = send.continuation;
  chunk->start = send.byteRange.start - 1;
  chunk->total = send.byteRange.total;
  const i64 actual = chunk->start + chunk->body.size();
  if (chunk->continuation == Continuation::Last && chunk->total >= 0 && actual != chunk->total) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message(
          "Msrp::Core::PrivateSession::sendRead\nActual size of the received message doesn't match the advertised size.");
      log.set_int64_attribute("Advertised Size", chunk->total);
      log.set_int64_attribute("Actual Size", actual);
    }
  }
  chunks_.push_back(std::move(chunk));
  dataNotifier_.post();
}

void PrivateSession::reportRead(const Request& report) {
  orv::auto_ptr<Report> made = orv::make_auto<Report>();
  made->messageId = report.messageId;
  orv::string_const_ref reason;
  if (!isFromPeer(report)) {
    reason = "The sender is not the session's peer.";
  } else if (report.messageId.empty()) {
    reason = "Missing Message-ID header.";
  } else {
    const i32 status = report.headers.find_index_nocase("Status");
    if (status == report.headers.size() ||
        !parseStatusHeader(report.headers.pair(status).value, made->statusNamespace, made->statusCode, made->reason)) {
      reason = "Missing or ill-formed Status header.";
    }
  }
  if (!reason.empty()) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::PrivateSession::reportRead\nIgnoring received REPORT request.");
      log.set_string_attribute("Session Id", ownUri_.sessionId);
      log.set_attribute("Reason", reason);
    }
    return;
  }
  queueReport(std::move(made), report.byteRange);
}

void PrivateSession::responseRead(const Response& response) {
  orv::auto_ptr<Report> made = orv::make_auto<Report>();
  made->transactionId = response.transactionId;
  made->messageId = response.messageId;
  made->statusNamespace = "000";
  made->statusCode = response.statusCode;
  made->reason = response.reason;
  queueReport(std::move(made), response.byteRange);
}

void PrivateSession::queueReport(orv::auto_ptr<Report> report, const ByteRange& range) {
  // Only a range with a start and a known end names bytes.
  if (range.start >= 1 && range.end >= range.start - 1) {
    report->start = range.start - 1;
    report->length = range.end - (range.start - 1);
  }
  reports_.push_back(std::move(report));
  dataNotifier_.post();
}

void PrivateSession::handshakeReportRead(const Request& report) {
  // A report that claims our first SEND but comes from someone else does
  // not complete the binding.
  if (report.method.ref() == "REPORT" && !isFromPeer(report)) return;
  handshakeMessageId_ = orv::string();
  if (report.method.ref() != "REPORT") {
    setStateError(ErrorCode::ProtocolError, "Unexpected request method.");
    return;
  }
  orv::string statusNamespace, code, reason;
  const i32 status = report.headers.find_index_nocase("Status");
  if (status == report.headers.size() ||
      !parseStatusHeader(report.headers.pair(status).value, statusNamespace, code, reason)) {
    setStateError(ErrorCode::ProtocolError, "Missing or ill-formed Status header");
    return;
  }
  i32 value = 0;
  if (statusNamespace.ref() != "000" || !parseStatusCode(code, value) || value != 200) {
    setStateError(ErrorCode::ProtocolError, "Unexpected Status header value.");
    return;
  }
  if (handshakeTransactionId_.empty()) setState(State::Established);
}

}  // namespace Msrp::Core
