// Msrp_Message.h: the MSRP message (RFC 4975 section 7) as the stack holds
// it, the exact text written for it, the rule that finds a complete packet
// in received bytes, and the reader that turns one packet into a message;
// the protocol's small values (byte ranges, report policies, continuation
// flags, status codes), fresh identifiers and the "MSRP" error domain.
//
// Text written (writeMessage), each line ending in CR LF:
//   MSRP <transaction id> <method> | <code>[ <reason>]
//   To-Path: ...  From-Path: ...  [Message-ID] [Success-Report: yes]
//   [Failure-Report: no|partial] [Byte-Range] [other headers in order]
//   requests with a body: [Content-Disposition] Content-Type, empty line,
//   the body, CR LF
//   -------<transaction id><+|$|#>
// A packet ends at the first line of seven hyphens, the start line's
// transaction id and a flag (findPacketEnd): a body may hold such a line
// for another id, which is skipped.
//
// Identifiers are 16 characters of letters and digits from the secure
// generator: guessing a session id on a shared relay would let anyone send
// into that session, and transaction ids and Message-IDs are matched to
// answers (RFC 4975 section 14).
// Thread: values and pure functions; thread-compatible.
// Errors: writing cannot fail; readers return false or null for what is
//   ill-formed and leave nothing behind.
#pragma once

#include "Msrp_Uri.h"
#include "orv_auto_ptr.h"
#include "orv_error.h"
#include "orv_mime.h"
#include "orv_small_string_map.h"
#include "orv_string.h"

namespace Msrp {

// The "MSRP" error domain: 0 "General", 1 "Protocol Violation"; "!!!"
// for other codes.
namespace Error {
inline constexpr i32 General = 0;
inline constexpr i32 ProtocolViolation = 1;
const orv::error_domain& domain() noexcept;
}  // namespace Error

namespace Core {

// The end-line flag: "+" more chunks follow, "$" last, "#" aborted.
enum class Continuation : u32 { More = 0, Last = 1, Abort = 2 };
// Success-Report takes Yes or No; Failure-Report any of the three.
enum class ReportPolicy : u32 { Yes = 0, No = 1, Partial = 2 };

// The characters of identifiers and their lengths.
inline constexpr i32 kIdentifierLength = 16;
// The longest body written with an explicit end position (RFC 4975 section
// 7.1.1 lets larger chunks say "*" while they are being sent).
inline constexpr i32 kMaxBodyWithKnownEnd = 2048;

// Byte-Range: start counts from 1; -1 stands for "*" in end and total.
// {0, 0, 0} stands for no Byte-Range header.
struct ByteRange {
  i64 start = 0;
  i64 end = 0;
  i64 total = 0;

  // "start-end/total" ("*" for -1); nothing when start is below 1.
  void format(orv::string& out) const;
  // Reads "start-end/total": start 1 or more, end "*" or at least start - 1,
  // total "*" or not below a known end. False leaves the value unspecified.
  [[nodiscard]] bool parse(orv::string_const_ref text);
  bool isZero() const noexcept { return start == 0 && end == 0 && total == 0; }
};

class Request;
class Response;

// A request or a response. Owned through orv::auto_ptr.
class Message {
 public:
  virtual ~Message();
  virtual Request* asRequest() noexcept { return nullptr; }
  virtual const Request* asRequest() const noexcept { return nullptr; }
  virtual Response* asResponse() noexcept { return nullptr; }
  virtual const Response* asResponse() const noexcept { return nullptr; }

  // Reads one whole packet as findPacketEnd cut it (end line included);
  // null when it is ill-formed.
  [[nodiscard]] static orv::auto_ptr<Message> parse(orv::string_const_ref packet);

  orv::string transactionId;
  Continuation continuation = Continuation::Last;
  Path toPath;
  Path fromPath;
  orv::string messageId;  // empty: no Message-ID
  ReportPolicy successReport = ReportPolicy::No;
  ReportPolicy failureReport = ReportPolicy::Yes;
  ByteRange byteRange;
  // Every other header in the order read or set; names ignoring case.
  orv::small_string_map headers;

 protected:
  Message() = default;
};

class Request final : public Message {
 public:
  Request* asRequest() noexcept override { return this; }
  const Request* asRequest() const noexcept override { return this; }

  orv::string method;  // "SEND", "REPORT" or "AUTH"
  orv::mime::content_type contentType;
  orv::mime::content_disposition contentDisposition;  // value empty: none
  orv::string body;                                   // raw bytes
};

class Response final : public Message {
 public:
  Response* asResponse() noexcept override { return this; }
  const Response* asResponse() const noexcept override { return this; }

  orv::string statusCode;  // three digits
  orv::string reason;      // may be empty
};

// A request of `method` with a fresh transaction id, the rest defaults.
orv::auto_ptr<Request> newRequest(orv::string_const_ref method);
// Fresh identifiers (kIdentifierLength characters each).
orv::string newTransactionId();
orv::string newMessageId();
orv::string newSessionId();

// Appends the packet text of the message.
void writeMessage(const Message& message, orv::string& out);

// `bytes` begins with "MSRP ": the length of the first complete packet, or
// 0 while none is complete.
i32 findPacketEnd(orv::string_const_ref bytes) noexcept;

// "yes", "no", "partial" ignoring case.
[[nodiscard]] bool parseReportPolicy(orv::string_const_ref text, ReportPolicy& out) noexcept;
// A whole decimal number that is one of the status codes known here: 200,
// 400, 401, 403, 408, 413, 415, 423, 481, 501, 506.
[[nodiscard]] bool parseStatusCode(orv::string_const_ref text, i32& out) noexcept;
// The reason phrase of a code (0 "Other", 200 "OK", ...); "!!!!" for the
// codes not known.
orv::string_const_ref statusText(i32 code) noexcept;
// A Status header value "namespace code[ reason]"; false with fewer than
// two parts.
[[nodiscard]] bool parseStatusHeader(orv::string_const_ref value, orv::string& statusNamespace,
                                     orv::string& code, orv::string& reason);

// The packet text for a log: a body becomes "[<n> octet body]", an
// Authorization value "********", CR LF a line feed.
orv::string packetLogText(orv::string_const_ref packet);

}  // namespace Core
}  // namespace Msrp
