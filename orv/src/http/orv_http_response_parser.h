// orv_http_response_parser.h: reads the head of an HTTP/1.1 response (status
// line and header lines, RFC 9112 sections 4 and 5) byte by byte into an
// `orv::network::http::message`.
//
// A table-driven state machine, one handler per state:
//   failed (0)          ill-formed; nothing is processed any more (final)
//   complete (1)        the head has ended; further bytes are ignored
//   version (2)         after construction and reset()
//   status_code (3), reason (4), status_line_cr (5),
//   line_start (6), header_name (7), header_value (8), header_value_cr (9),
//   head_end_cr (10)
// A "WWW-Authenticate" value that carries several challenges becomes one
// header pair per challenge (Basic and Digest split points), so that each
// authenticator sees its own.
// Limits and rules that keep a hostile server in check: at most
// max_head_bytes bytes and max_header_lines header lines; header names must
// be tokens (RFC 9110 section 5.6.2); a line that starts with a space or tab
// continues the previous value (obs-fold, joined with one space, RFC 9112
// section 5.2); "Transfer-Encoding" other than "identity" or "chunked", a
// "Content-Length" that is not a decimal number up to 4294967295, or two
// "Content-Length" headers that differ (RFC 9112 section 6.3) make the
// response ill-formed. The owner reports every failure as "Ill-formed
// server response.".
// Thread: thread-compatible; one owner.
// Errors: none thrown for input (only growth failures of its strings).
#pragma once

#include "orv_array_ref.h"
#include "orv_http_message.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http {

class response_parser {
 public:
  enum state_value : u32 {
    failed = 0,
    complete = 1,
    version = 2,
    status_code = 3,
    reason = 4,
    status_line_cr = 5,
    line_start = 6,
    header_name = 7,
    header_value = 8,
    header_value_cr = 9,
    head_end_cr = 10,
  };

  static constexpr i32 max_head_bytes = 64 * 1024;
  static constexpr i32 max_header_lines = 100;

  response_parser();

  // Hands the bytes to the state machine one by one, stopping early when it
  // fails. False when the state is (or becomes) failed. Bytes after the end
  // of the head are ignored: the owner feeds the head only.
  [[nodiscard]] bool feed(array_const_ref<u8> bytes);
  // As feed(), but stops right after the byte that ends the head and returns
  // how many bytes were taken (the rest belongs to the body); -1 when the
  // head is ill-formed.
  [[nodiscard]] i32 consume(array_const_ref<u8> bytes);
  // Empties the start line, the headers and the body, back to `version`.
  void reset();

  u32 state() const noexcept { return state_; }
  bool is_failed() const noexcept { return state_ == failed; }
  // Set by the empty line that ends the head (also when the head then
  // proves ill-formed).
  bool head_complete() const noexcept { return head_complete_; }
  // Valid until reset(); the body is left empty by the parser.
  const http::message& response() const noexcept { return message_; }
  http::message& response() noexcept { return message_; }

 private:
  using handler = void (*)(response_parser&, u8);
  static const handler handlers_[];

  static void on_failed(response_parser& self, u8 byte);
  static void on_complete(response_parser& self, u8 byte);
  static void on_version(response_parser& self, u8 byte);
  static void on_status_code(response_parser& self, u8 byte);
  static void on_reason(response_parser& self, u8 byte);
  static void on_status_line_cr(response_parser& self, u8 byte);
  static void on_line_start(response_parser& self, u8 byte);
  static void on_header_name(response_parser& self, u8 byte);
  static void on_header_value(response_parser& self, u8 byte);
  static void on_header_value_cr(response_parser& self, u8 byte);
  static void on_head_end_cr(response_parser& self, u8 byte);

  void step(u8 byte);
  i32 step_run(array_const_ref<u8> bytes);
  void finish_header_line();
  void end_of_head();

  u32 state_ = version;
  string header_name_;
  string header_value_;
  http::message message_;
  bool head_complete_ = false;
  i32 head_bytes_ = 0;
  i32 header_lines_ = 0;
  bool folding_ = false;  // skipping the leading white space of a folded line
};

}  // namespace orv::network::http
