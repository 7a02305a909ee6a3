// Finding packets in received bytes and reading them into messages
// (RFC 4975 sections 7 and 9); the writer is in Msrp_Message.cpp.
#include <string.h>

#include "Msrp_Message.h"
#include "orv_convert.h"
#include "orv_mime_parameters.h"

namespace Msrp::Core {
namespace {

constexpr char kEndLineStart[] = "\r\n-------";
constexpr i32 kEndLineStartLength = 9;
constexpr i64 kMaxRangeNumber = 0x7fffffffffffffff;

// The position of `what` in `text` from `from`, or not_found.
i32 search(orv::string_const_ref text, i32 from, const char* what, i32 length) noexcept {
  if (from >= text.size()) return orv::not_found;
  const void* found = memmem(text.data() + from, static_cast<size_t>(text.size() - from), what,
                             static_cast<size_t>(length));
  return found == nullptr ? orv::not_found : static_cast<i32>(static_cast<const char*>(found) - text.data());
}

bool isFlag(char c) noexcept { return c == '$' || c == '+' || c == '#'; }

bool allDigits(orv::string_const_ref text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "*" (-1) or a whole decimal number from 0 to 2^63 - 1.
bool readRangeNumber(orv::string_const_ref text, bool starAllowed, i64& out) noexcept {
  if (starAllowed && text.size() == 1 && text[0] == '*') {
    out = -1;
    return true;
  }
  orv::string_const_ref rest;
  return orv::parse_int(out, 0, kMaxRangeNumber, text, &rest) && rest.empty();
}

// Parameters the MIME writer writes back as read: a parameter with another
// name or a value that would break the header line is left out when written,
// so a message holding one would not be passed on as it came.
bool writesBack(const orv::small_string_map& parameters) noexcept {
  for (i32 i = 0; i < parameters.size(); ++i) {
    const orv::small_string_map::entry& pair = parameters.pair(i);
    if (!orv::mime::is_token(pair.key) || orv::mime::breaks_header_line(pair.value)) return false;
  }
  return true;
}

// The end of the line at `at`: the first CR or LF from there, or the end.
i32 lineEnd(orv::string_const_ref text, i32 at) noexcept {
  const char* start = text.data() + at;
  size_t length = static_cast<size_t>(text.size() - at);
  if (const void* cr = memchr(start, '\r', length)) length = static_cast<size_t>(static_cast<const char*>(cr) - start);
  if (const void* lf = memchr(start, '\n', length)) length = static_cast<size_t>(static_cast<const char*>(lf) - start);
  return at + static_cast<i32>(length);
}

// The headers read into fields; every other one is kept as it came.
enum class Known : u8 { ToPath, FromPath, MessageId, SuccessReport, FailureReport, ByteRange, ContentType, ContentDisposition, Other };

Known classify(orv::string_const_ref name) noexcept {
  const auto is = [&](orv::string_const_ref known) { return orv::string::equals_nocase(name, known); };
  switch (name.size()) {
    case 7: return is("To-Path") ? Known::ToPath : Known::Other;
    case 9: return is("From-Path") ? Known::FromPath : Known::Other;
    case 10: return is("Message-ID") ? Known::MessageId : is("Byte-Range") ? Known::ByteRange : Known::Other;
    case 12: return is("Content-Type") ? Known::ContentType : Known::Other;
    case 14:
      return is("Success-Report") ? Known::SuccessReport : is("Failure-Report") ? Known::FailureReport : Known::Other;
    case 19: return is("Content-Disposition") ? Known::ContentDisposition : Known::Other;
    default: return Known::Other;
  }
}

// Reads the header block: lines separated by runs of CR and LF, each
// "name: value" with both trimmed and not empty (the MIME header-block
// rules). Of each known header the first counts and the others are dropped;
// Content-Type and Content-Disposition are read only for a request with a
// body and stay ordinary headers otherwise, as does a disposition that does
// not read.
bool readHeaders(Message& message, orv::string_const_ref text) {
  Request* request = message.asRequest();
  const bool hasBody = request != nullptr && !request->body.empty();
  u32 seen = 0;
  bool dispositionRead = false;
  i32 at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
    if (at == text.size()) break;
    const i32 end = lineEnd(text, at);
    const void* found = memchr(text.data() + at, ':', static_cast<size_t>(end - at));
    if (found == nullptr) return false;
    const i32 colon = static_cast<i32>(static_cast<const char*>(found) - text.data());
    const orv::string_const_ref name = orv::mime::hidden::trim(text.sub(at, colon - at));
    const orv::string_const_ref value = orv::mime::hidden::trim(text.sub(colon + 1, end - colon - 1));
    if (name.empty() || value.empty()) return false;
    at = end;
    Known kind = classify(name);
    if (!hasBody && (kind == Known::ContentType || kind == Known::ContentDisposition)) kind = Known::Other;
    const u32 bit = 1u << static_cast<u32>(kind);
    if (kind == Known::Other || kind == Known::ContentDisposition) {
      message.headers.append(orv::stable_string(name), orv::stable_string(value));
    }
    if (kind == Known::Other || (seen & bit) != 0) continue;
    seen |= bit;
    switch (kind) {
      case Known::ToPath:
        if (!parsePath(value, message.toPath)) return false;
        break;
      case Known::FromPath:
        if (!parsePath(value, message.fromPath)) return false;
        break;
      case Known::MessageId:
        message.messageId = value;
        break;
      case Known::SuccessReport:
        if (!parseReportPolicy(value, message.successReport) || message.successReport == ReportPolicy::Partial) {
          return false;
        }
        break;
      case Known::FailureReport:
        if (!parseReportPolicy(value, message.failureReport)) return false;
        break;
      case Known::ByteRange:
        if (!message.byteRange.parse(value)) return false;
        break;
      case Known::ContentType:
        if (!request->contentType.parse(value) || !writesBack(request->contentType.parameters)) return false;
        break;
      case Known::ContentDisposition:
        dispositionRead = request->contentDisposition.parse(value) && writesBack(request->contentDisposition.parameters);
        break;
      case Known::Other:
        break;
    }
  }
  const u32 required = 1u << static_cast<u32>(Known::ToPath) | 1u << static_cast<u32>(Known::FromPath) |
                       (hasBody ? 1u << static_cast<u32>(Known::ContentType) : 0u);
  if ((seen & required) != required) return false;
  if (dispositionRead) {
    for (i32 i = message.headers.size(); i-- > 0;) {
      if (classify(message.headers.pair(i).key) == Known::ContentDisposition) message.headers.erase(i);
    }
  } else if (request != nullptr) {
    request->contentDisposition = orv::mime::content_disposition();
  }
  return true;
}

}  // namespace

bool ByteRange::parse(orv::string_const_ref text) {
  i32 dash = 0;
  while (dash < text.size() && text[dash] != '-') ++dash;
  i32 slash = dash;
  while (slash < text.size() && text[slash] != '/') ++slash;
  if (slash + 1 >= text.size()) return false;
  const orv::string_const_ref startText = orv::trim(text.sub(0, dash));
  const orv::string_const_ref endText = orv::trim(text.sub(dash + 1, slash - dash - 1));
  const orv::string_const_ref totalText = orv::trim(text.sub(slash + 1));
  if (!readRangeNumber(startText, false, start) || !readRangeNumber(endText, true, end) ||
      !readRangeNumber(totalText, true, total)) {
    return false;
  }
  // 1-0/0 is the empty message; end may not pass a known total.
  return start >= 1 && (end < 0 || end >= start - 1) && (total < 0 || end < 0 || end <= total);
}

i32 findPacketEnd(orv::string_const_ref bytes) noexcept {
  constexpr i32 kIdStart = 5;  // after "MSRP "
  i32 from = 0;
  for (;;) {
    const i32 found = search(bytes, from, kEndLineStart, kEndLineStartLength);
    if (found == orv::not_found) return 0;
    const i32 rest = found + kEndLineStartLength;
    if (bytes.size() - rest < 2) return 0;
    const i32 lineEnd = search(bytes, rest, "\r\n", 2);
    if (lineEnd == orv::not_found) return 0;
    const i32 idLength = lineEnd - rest - 1;
    if (idLength >= 1 && isFlag(bytes[lineEnd - 1]) && kIdStart + idLength < bytes.size() &&
        memcmp(bytes.data() + kIdStart, bytes.data() + rest, static_cast<size_t>(idLength)) == 0 &&
        bytes[kIdStart + idLength] == ' ') {
      return lineEnd + 2;
    }
    // A body may hold a line of hyphens for another transaction.
    from = rest;
  }
}

orv::auto_ptr<Message> Message::parse(orv::string_const_ref packet) {
  const i32 startLineEnd = search(packet, 0, "\r\n", 2);
  if (startLineEnd == orv::not_found || packet.size() < 4 || packet[packet.size() - 2] != '\r' ||
      packet[packet.size() - 1] != '\n') {
    return {};
  }
  // The end line: after the last CR LF that precedes the final one.
  i32 cut = packet.size() - 2;
  while (cut >= 2 && !(packet[cut - 2] == '\r' && packet[cut - 1] == '\n')) --cut;
  cut -= 2;
  if (cut < startLineEnd || packet.size() - (cut + 2) < 9 || memcmp(packet.data() + cut + 2, "-------", 7) != 0) {
    return {};
  }

  orv::string_const_ref parts[4];
  const i32 count = orv::split(parts, packet.sub(0, startLineEnd), " ", orv::split_mode::trim_white_space);
  if (count < 3 || parts[1].empty() || parts[2].empty()) return {};
  const bool response = allDigits(parts[2]) && (count < 4 || !parts[3].empty());
  const bool request = !allDigits(parts[2]) && count == 3;
  if (!response && !request) return {};

  orv::auto_ptr<Message> message;
  orv::string_const_ref headerText = packet.sub(startLineEnd + 2, cut - startLineEnd - 2);
  if (response) {
    orv::auto_ptr<Response> made = orv::make_auto<Response>();
    made->statusCode = parts[2];
    if (count == 4) made->reason = parts[3];
    message = std::move(made);
  } else {
    orv::auto_ptr<Request> made = orv::make_auto<Request>();
    made->method = parts[2];
    // The empty line may follow the start line directly (no headers).
    const i32 emptyLine = search(packet.sub(0, cut), startLineEnd, "\r\n\r\n", 4);
    if (emptyLine != orv::not_found) {
      made->body = packet.sub(emptyLine + 4, cut - emptyLine - 4);
      headerText = packet.sub(startLineEnd + 2, emptyLine > startLineEnd ? emptyLine - startLineEnd - 2 : 0);
    }
    message = std::move(made);
  }
  message->transactionId = parts[1];
  switch (packet[packet.size() - 3]) {
    case '+': message->continuation = Continuation::More; break;
    case '#': message->continuation = Continuation::Abort; break;
    default: message->continuation = Continuation::Last; break;
  }
  if (!readHeaders(*message, headerText)) return {};
  return message;
}

}  // namespace Msrp::Core
