#include "Msrp_Core.h"

#include "orv_format.h"
#include "orv_net_address.h"

namespace Msrp {

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// RFC 3986 sub-delims, ":" and "@" minus ";" (which ends the session id)
// and "%" escapes: what a session-id may hold (RFC 4975 section 9).
bool isSessionIdByte(char c) {
  return isUnreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == '=' || c == ':' || c == '@' || c == '%';
}

bool startsWithNocase(orv::string_const_ref text, orv::string_const_ref prefix) {
  return text.size() >= prefix.size() && orv::string::equals_nocase(text.sub(0, prefix.size()), prefix);
}

}  // namespace

bool parseUri(orv::string_const_ref text, Uri& out) {
  out = Uri();
  i32 at;
  if (startsWithNocase(text, "msrps://")) {
    out.secure = true;
    at = 8;
  } else if (startsWithNocase(text, "msrp://")) {
    at = 7;
  } else {
    return false;
  }
  // userinfo "@" is allowed by RFC 4975 and ignored here.
  i32 hostStart = at;
  for (i32 i = at; i < text.size() && text[i] != '/' && text[i] != ';'; ++i) {
    if (text[i] == '@') hostStart = i + 1;
  }
  at = hostStart;
  if (at >= text.size()) return false;
  if (text[at] == '[') {
    i32 close = at + 1;
    while (close < text.size() && text[close] != ']') ++close;
    if (close >= text.size()) return false;
    orv::network::ipv6_groups groups;
    if (!orv::network::parse_ipv6(text.sub(at + 1, close - at - 1), groups)) return false;
    out.host = orv::string(text.sub(at + 1, close - at - 1));
    at = close + 1;
  } else {
    const i32 start = at;
    while (at < text.size() && (isUnreserved(text[at]))) ++at;
    if (at == start) return false;
    out.host = orv::string(text.sub(start, at - start));
  }
  if (at < text.size() && text[at] == ':') {
    const i32 start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (!orv::network::parse_port(text.sub(start, at - start), out.port)) return false;
  }
  if (at < text.size() && text[at] == '/') {
    const i32 start = ++at;
    while (at < text.size() && isSessionIdByte(text[at])) ++at;
    out.sessionId = orv::string(text.sub(start, at - start));
  }
  if (at >= text.size() || text[at] != ';') return false;
  const i32 start = ++at;
  while (at < text.size() && text[at] != ';' && isUnreserved(text[at])) ++at;
  if (at == start) return false;
  out.transport = orv::string(text.sub(start, at - start));
  // URI parameters after the transport: name[=value] tokens.
  while (at < text.size()) {
    if (text[at] != ';') return false;
    ++at;
    const i32 parameterStart = at;
    while (at < text.size() && (isUnreserved(text[at]) || text[at] == '=')) ++at;
    if (at == parameterStart) return false;
  }
  return true;
}

orv::string formatUri(const Uri& uri) {
  orv::string text(uri.secure ? "msrps://" : "msrp://");
  const bool ipv6 = uri.host.find(':') != orv::not_found;
  if (ipv6) text.append("[");
  text.append(uri.host);
  if (ipv6) text.append("]");
  if (uri.port != 0) text.append_format(":%{}", uri.port);
  if (!uri.sessionId.empty()) text.append("/").append(uri.sessionId);
  text.append(";").append(uri.transport);
  return text;
}

void Stopwatch::start(u64 nowMs) noexcept {
  if (running_) return;
  startedMs_ = nowMs;
  running_ = true;
}

void Stopwatch::pause(u64 nowMs) noexcept {
  if (!running_) return;
  accumulatedMs_ += nowMs >= startedMs_ ? nowMs - startedMs_ : 0;
  running_ = false;
}

u64 Stopwatch::elapsedMs(u64 nowMs) const noexcept {
  return accumulatedMs_ + (running_ && nowMs >= startedMs_ ? nowMs - startedMs_ : 0);
}

namespace Core {

orv::string_const_ref sessionStateText(SessionState state) noexcept {
  switch (state) {
    case SessionState::Initializing: return "Initializing";
    case SessionState::Ready: return "Ready";
    case SessionState::Listening: return "Listening";
    case SessionState::Connecting: return "Connecting";
    case SessionState::Established: return "Established";
    case SessionState::Error: return "Error";
  }
  return "!!!";
}

}  // namespace Core

namespace BinaryMessage {

TextAssembler::TextAssembler(orv::string_const_ref messageId, orv::string_const_ref contentType, u32 maxBytes)
    : record_(std::make_unique<ReceivedMessage>()), maxBytes_(maxBytes) {
  record_->messageId = orv::string(messageId);
  record_->contentType = orv::string(contentType);
}

void TextAssembler::addChunk(const Core::Chunk& chunk) {
  if (complete_ || failed_ || !record_) return;
  // Byte ranges count from 1 (RFC 4975 section 7.1.1); chunks of one
  // message must arrive in order here, as a single connection delivers them.
  const u64 expected = static_cast<u64>(record_->body.size()) + 1;
  const u64 end = chunk.rangeStart + static_cast<u64>(chunk.data.size());
  if (chunk.rangeStart != expected || end - 1 > maxBytes_) {
    failed_ = true;
    return;
  }
  record_->body.append(chunk.data.ref());
  if (chunk.final) {
    complete_ = true;
    record_->complete = true;
  }
}

std::unique_ptr<ReceivedMessage> TextAssembler::takeRecord() { return std::move(record_); }

}  // namespace BinaryMessage

}  // namespace Msrp
