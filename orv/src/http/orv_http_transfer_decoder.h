// orv_http_transfer_decoder.h: the chain of decoders through which a
// response body reaches the reader of a request exchange: identity (length
// from "Content-Length", or up to the peer's close), chunked (RFC 9112
// section 7.1) and, on top of either, the decompressing decoder for the
// "deflate" (RFC 1950) and "gzip" (RFC 1952) content codings.
//
// Each decoder reads the connection itself through a `transfer_source` (the
// exchange's socket) and is asked for decoded bytes on demand; none buffers
// more than it needs to find a line end (chunked: size and trailer lines in
// 64-byte steps, at most 1024 bytes plus one step) or to feed the
// decompressor (at most 2048 compressed bytes).
// Chunked states: 0 "error", 1 "chunk_header", 2 "crlf_chunk_header",
// 3 "chunk_body", 4 "trailer", 5 "eof". A peer that closes before the last
// (zero-size) chunk, or before the announced "Content-Length", has cut the
// body: that is an error ("Unexpected end of stream."), never a short body
// taken as whole.
// The decompressing decoder fails (GENERIC 5) once it has produced more
// than its cap of decoded bytes, so a small compressed body cannot expand
// without bound; it yields after 50 ms of continuous work.
// Owns: the inner decoder (decompressing decoder); a decoder is destroyed
//   before its source, and destroying it cancels its pending notification
//   (the callback never runs).
// Thread: loop-bound (the exchange's message loop).
// Errors: recorded in the decoder's own error stack (never thrown); after a
//   failure read() answers -1 and notify_can_read() false.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_http_message.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_zlib.h"

namespace orv::network::http {

// The connection a decoder reads: implemented by the exchange over its
// socket, and by tests over scripted bytes.
class transfer_source {
 public:
  // Socket states as the communicator reports them.
  static constexpr u32 socket_connected = 4;
  static constexpr u32 socket_closed_by_peer = 6;

  virtual ~transfer_source() = default;

  // Bytes read into the buffer; 0 when none are available now; negative on
  // failure.
  [[nodiscard]] virtual i32 read(array_ref<u8> buffer) = 0;
  // 4 connected; 6 closed by the peer with no received byte left unread;
  // anything else a failed socket.
  virtual u32 socket_state() = 0;
  // One-shot: `ready` runs later, from a posted message, once the socket
  // can be read. A second call replaces the first. False when it cannot be
  // armed.
  virtual bool notify_can_read(callback<void()> ready) = 0;
  // Drops an armed notify_can_read() callback; it never runs.
  virtual void cancel_notify_can_read() = 0;
  // The dispatcher decoders post on; empty: the process message loop.
  virtual shared_ptr<orv::message::dispatcher> dispatcher() { return {}; }
};

// What the decoders need to know of the exchange: the request's method and
// the response head.
struct transfer_context {
  string_const_ref method;       // "GET", "HEAD", ...
  const http::message* response = nullptr;  // the parsed head
  string_const_ref log_name;     // the request's log name
};

// No body: a response to HEAD, a 1xx, 204 or 304 response (RFC 9112
// section 6.3).
[[nodiscard]] bool response_has_no_body(string_const_ref method, const http::message& response) noexcept;
// The body length the response announces: 0 under the no-body rule, the
// first "Content-Length" when it is an unsigned decimal number, else -1.
[[nodiscard]] i64 announced_body_length(string_const_ref method, const http::message& response) noexcept;

class transfer_decoder : noncopyable {
 public:
  virtual ~transfer_decoder();

  // Takes over `ready` and delivers it from a posted message once decoded
  // bytes may be read or the body has ended. False when the decoder already
  // failed or cannot wait.
  virtual bool notify_can_read(callback<void()> ready) = 0;
  // Fills the buffer with decoded bytes: the count, 0 when none now or the
  // body has ended, -1 on failure.
  [[nodiscard]] virtual i32 read(array_ref<u8> buffer) = 0;
  // The body length the decoder announces; -1 when none.
  virtual i64 total() const = 0;
  // True once the whole body has been read.
  virtual bool is_end_of_body() = 0;
  // Appends the errors of the decoder's parts (the zlib stream, the inner
  // decoder) to `stack` and returns it; identity and chunked have none.
  virtual error_stack& collect_errors(error_stack& stack) const;

  const error_stack& errors() const noexcept { return errors_; }
  bool has_failed() const noexcept { return !errors_.empty(); }
  const string& log_name() const noexcept { return log_name_; }

 protected:
  // `tag` is "Identity", "Chunked2" or "Deflate".
  transfer_decoder(string_const_ref request_log_name, string_const_ref tag);

  // Pushes the error, then the parts' errors (collect_errors), and reports a
  // Debug incident with the stack.
  void set_error(const error_domain& domain, i32 code, const location& where, string_const_ref note);

  error_stack errors_;

 private:
  string log_name_;
};

class transfer_decoder_identity final : public transfer_decoder {
 public:
  transfer_decoder_identity(transfer_source& source, const transfer_context& context);
  ~transfer_decoder_identity() override;

  bool notify_can_read(callback<void()> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  i64 total() const override;
  bool is_end_of_body() override;

 private:
  void source_ready();

  transfer_source& source_;
  i64 length_;
  i64 remaining_;
  callback<void()> ready_;
  notifier notifier_;
};

class transfer_decoder_chunked2 final : public transfer_decoder {
 public:
  enum state_value : u32 { error = 0, chunk_header = 1, crlf_chunk_header = 2, chunk_body = 3, trailer = 4, eof = 5 };

  static constexpr i32 max_line_bytes = 1024;
  static constexpr i32 read_step = 64;

  transfer_decoder_chunked2(transfer_source& source, const transfer_context& context);
  ~transfer_decoder_chunked2() override;

  bool notify_can_read(callback<void()> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  i64 total() const override { return -1; }
  bool is_end_of_body() override { return state_ == eof; }

  u32 state() const noexcept { return state_; }
  // "error", ..., "eof"; "!!!" for any other value.
  static string_const_ref state_name(u32 state) noexcept;

 private:
  void source_ready();
  // Reads up to read_step more bytes onto the line buffer; false ends the
  // read loop (nothing now, or a failure recorded).
  bool read_line_bytes();
  // After a source read that gave `count`: whether the loop goes on.
  bool after_source_read(i32 count);

  transfer_source& source_;
  u32 state_;
  array<u8> buffer_;
  u32 chunk_remaining_ = 0;
  callback<void()> ready_;
  notifier notifier_;
};

class transfer_decoder_deflate final : public transfer_decoder {
 public:
  static constexpr i32 intermediate_capacity = 2048;
  static constexpr i64 yield_after_ms = 50;

  // `max_decoded_bytes` <= 0: no cap.
  transfer_decoder_deflate(auto_ptr<transfer_decoder>&& inner, const transfer_context& context,
                           i64 max_decoded_bytes);
  ~transfer_decoder_deflate() override;

  bool notify_can_read(callback<void()> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  // The compressed length ("Content-Length"), -1 when not announced.
  i64 total() const override { return length_; }
  bool is_end_of_body() override;
  error_stack& collect_errors(error_stack& stack) const override;

 private:
  void inner_ready();

  auto_ptr<transfer_decoder> inner_;
  i64 length_;
  i64 remaining_;
  i64 max_decoded_bytes_;
  i64 decoded_bytes_ = 0;
  zlib::inflater zlib_;
  array<u8> buffer_;
  u8 need_input_ = 1;
  bool output_pending_ = false;  // the last inflate filled the output
  callback<void()> ready_;
  notifier notifier_;
};

}  // namespace orv::network::http
