// The message values, identifiers, the writer and the log form of packets;
// finding and reading packets is in Msrp_MessageReader.cpp.
#include "Msrp_Message.h"

#include "orv_code_table.h"
#include "orv_convert.h"
#include "orv_format.h"
#include "orv_random_uniform.h"

namespace Msrp {
namespace Error {
namespace {

constexpr orv::code_text_row kErrorTexts[] = {{General, "General"}, {ProtocolViolation, "Protocol Violation"}};
constinit orv::hidden::immortal<orv::data_error_domain> g_msrpDomain{"MSRP", kErrorTexts, "!!!"};

}  // namespace

const orv::error_domain& domain() noexcept { return g_msrpDomain.value; }

}  // namespace Error

namespace Core {
namespace {

constexpr orv::code_text_row kStatusTexts[] = {
    {0, "Other"},         {200, "OK"},          {400, "Bad Request"},          {401, "Unauthorized"},
    {403, "Not Allowed"}, {408, "Timed Out"},   {413, "Abort"},                {415, "Unknown Content Type"},
    {423, "Parameter Out of Range"},            {481, "Session Does Not Exist"}, {501, "Unknown Method"},
    {506, "Session Bound Elsewhere"},
};

orv::string freshIdentifier() {
  orv::string text;
  text.resize(kIdentifierLength);
  orv::random::fill_secure_from_alphabet(orv::array_ref<char>(text.data(), text.size()),
                                         orv::random::alphanumeric);
  return text;
}

void appendNumberOrStar(orv::string& out, i64 value) {
  if (value < 0) {
    out.append("*");
  } else {
    out.append_format("%{}", value);
  }
}

char continuationFlag(Continuation continuation) noexcept {
  switch (continuation) {
    case Continuation::More: return '+';
    case Continuation::Abort: return '#';
    case Continuation::Last: break;
  }
  return '$';
}

}  // namespace

Message::~Message() = default;

void ByteRange::format(orv::string& out) const {
  if (start < 1) return;
  out.append_format("%{}-", start);
  appendNumberOrStar(out, end);
  out.append("/");
  appendNumberOrStar(out, total);
}

orv::auto_ptr<Request> newRequest(orv::string_const_ref method) {
  orv::auto_ptr<Request> request = orv::make_auto<Request>();
  request->method = method;
  request->transactionId = newTransactionId();
  return request;
}

orv::string newTransactionId() { return freshIdentifier(); }
orv::string newMessageId() { return freshIdentifier(); }
orv::string newSessionId() { return freshIdentifier(); }

void writeMessage(const Message& message, orv::string& out) {
  const Request* request = message.asRequest();
  const Response* response = message.asResponse();
  out.append("MSRP ").append(message.transactionId).append(" ");
  if (request != nullptr) {
    out.append(request->method);
  } else if (response != nullptr) {
    out.append(response->statusCode);
    if (!response->reason.empty()) out.append(" ").append(response->reason);
  }
  formatPath(message.toPath, out.append("\r\nTo-Path: "));
  formatPath(message.fromPath, out.append("\r\nFrom-Path: "));
  out.append("\r\n");
  if (!message.messageId.empty()) out.append("Message-ID: ").append(message.messageId).append("\r\n");
  if (message.successReport == ReportPolicy::Yes) out.append("Success-Report: yes\r\n");
  if (message.failureReport == ReportPolicy::No) out.append("Failure-Report: no\r\n");
  if (message.failureReport == ReportPolicy::Partial) out.append("Failure-Report: partial\r\n");
  if (!message.byteRange.isZero()) {
    out.append("Byte-Range: ");
    message.byteRange.format(out);
    out.append("\r\n");
  }
  for (i32 i = 0; i < message.headers.size(); ++i) {
    const orv::small_string_map::entry& header = message.headers.pair(i);
    out.append(header.key).append(": ").append(header.value).append("\r\n");
  }
  if (request != nullptr && !request->body.empty()) {
    if (!request->contentDisposition.value.empty()) {
      request->contentDisposition.format(out.append("Content-Disposition: "));
      out.append("\r\n");
    }
    request->contentType.format(out.append("Content-Type: "));
    out.append("\r\n\r\n").append(request->body).append("\r\n");
  }
  out.append("-------").append(message.transactionId).append(continuationFlag(message.continuation), 1).append("\r\n");
}

bool parseReportPolicy(orv::string_const_ref text, ReportPolicy& out) noexcept {
  if (orv::string::equals_nocase(text, "yes")) {
    out = ReportPolicy::Yes;
  } else if (orv::string::equals_nocase(text, "no")) {
    out = ReportPolicy::No;
  } else if (orv::string::equals_nocase(text, "partial")) {
    out = ReportPolicy::Partial;
  } else {
    return false;
  }
  return true;
}

bool parseStatusCode(orv::string_const_ref text, i32& out) noexcept {
  i32 code = 0;
  if (!orv::parse_int32(code, text) || code == 0) return false;
  if (orv::find_code_text(kStatusTexts, code, {}).empty()) return false;
  out = code;
  return true;
}

orv::string_const_ref statusText(i32 code) noexcept { return orv::find_code_text(kStatusTexts, code, "!!!!"); }

bool parseStatusHeader(orv::string_const_ref value, orv::string& statusNamespace, orv::string& code,
                       orv::string& reason) {
  orv::string_const_ref parts[3];
  const i32 count = orv::split(parts, value, " ", orv::split_mode::trim_white_space);
  if (count < 2) return false;
  statusNamespace = parts[0];
  code = parts[1];
  reason = count == 3 ? parts[2] : orv::string_const_ref();
  return true;
}

orv::string packetLogText(orv::string_const_ref packet) {
  // Headers up to the empty line (or to the end line of a bodiless packet);
  // the end line is the packet's last line.
  i32 endLine = packet.size() >= 2 ? packet.size() - 2 : 0;
  while (endLine > 0 && !(packet[endLine - 1] == '\n' && endLine >= 2 && packet[endLine - 2] == '\r')) --endLine;
  i32 headersEnd = endLine;
  for (i32 i = 0; i + 3 < endLine; ++i) {
    if (packet[i] == '\r' && packet[i + 1] == '\n' && packet[i + 2] == '\r' && packet[i + 3] == '\n') {
      headersEnd = i + 2;
      break;
    }
  }
  orv::string text;
  i32 at = 0;
  while (at < headersEnd) {
    i32 lineEnd = at;
    while (lineEnd < headersEnd && packet[lineEnd] != '\r' && packet[lineEnd] != '\n') ++lineEnd;
    const orv::string_const_ref line = packet.sub(at, lineEnd - at);
    // RFC 4976 section 5: the digest answer to a relay's challenge.
    i32 colon = 0;
    while (colon < line.size() && line[colon] != ':') ++colon;
    if (colon < line.size() && orv::string::equals_nocase(orv::trim(line.sub(0, colon)), "Authorization")) {
      text.append(line.sub(0, colon + 1)).append(" ********");
    } else {
      text.append(line);
    }
    text.append("\n");
    at = lineEnd;
    if (at < headersEnd && packet[at] == '\r') ++at;
    if (at < headersEnd && packet[at] == '\n') ++at;
  }
  if (headersEnd < endLine) {
    const i32 bodyStart = headersEnd + 2;
    const i32 bodyLength = endLine >= bodyStart + 2 ? endLine - 2 - bodyStart : 0;
    text.append("\n");
    if (bodyLength > 0) text.append_format("[%{} octet body]\n", bodyLength);
  }
  orv::string_const_ref last = packet.sub(endLine);
  if (last.size() >= 2 && last[last.size() - 2] == '\r') last = last.sub(0, last.size() - 2);
  text.append(last).append("\n");
  return text;
}

}  // namespace Core
}  // namespace Msrp
