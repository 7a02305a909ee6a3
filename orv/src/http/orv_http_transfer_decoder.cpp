/*
 * Decodes a response body as it is pulled from the connection. An identity or a chunked decoder
 * reads from a transfer_source and finds where the body ends; a deflate decoder can sit on top,
 * owning the inner decoder and inflating what that yields. Callers alternate read() and
 * notify_can_read(): a read of 0 means either the end or no data yet, and is_end_of_body() tells
 * which. Readiness is handed back through a posted message, and once an error is recorded, later
 * reads and waits are refused.
 */
#include "orv_http_transfer_decoder.h"

#include <cstdint>
#include <cstring>

#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_http_client_options.h"
#include "orv_http_header_list.h"
#include "orv_incident.h"
#include "orv_time.h"

namespace orv::network::http {
namespace {

constexpr u8 kCr = 13;
constexpr u8 kLf = 10;

// Position of the first CR LF in `bytes`; -1 when none.
i32 find_crlf(array_const_ref<u8> bytes) noexcept {
  // A CR as the last byte gives no match; the caller reads on and searches again, so a CR LF split
  // between two reads is still found.
  for (i32 i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == kCr && bytes[i + 1] == kLf) return i;
  }
  return -1;
}

// RFC 9112 section 7.1: chunk-size is 1*HEXDIG; extensions after ";" are
// ignored. A leading "+" is tolerated; white space is not.
bool parse_chunk_size(array_const_ref<u8> line, u32& size) noexcept {
  i32 end = 0;
  while (end < line.size() && line[end] != ';') ++end;
  i32 i = 0;
  if (i < end && line[i] == '+') ++i;
  if (i == end) return false;
  u64 value = 0;
  // "1A;name=x" has end = 2 and gives 1 * 16 + 10 = 26. The limit is tested after each digit, so
  // value stays far from overflowing 64 bits however long the line is.
  for (; i < end; ++i) {
    if (!ascii::is_hex_digit(line[i])) return false;
    value = value * 16 + static_cast<u64>(ascii::hex_value(line[i]));
    if (value > 0xFFFFFFFFu) return false;
  }
  size = static_cast<u32>(value);
  return true;
}

void report_failing(const string& log_name, const char* function, i32 capacity, const error_stack& errors) {
  if (auto log = incident::debug(ORV_HERE, log_name)) {
    string text;
    log.append_message(function)
        .append_message("\nFailing because of earlier error.")
        .set_int_attribute("Output Capacity", capacity)
        .set_string_attribute("Error", errors.format(text));
  }
}

}  // namespace

// These responses carry no body whatever their headers say: a HEAD answer may announce
// Content-Length: 5000 and still end with its head.
bool response_has_no_body(string_const_ref method, const http::message& response) noexcept {
  const string& status = response.status_code();
  return string::equals_nocase(method, "HEAD") || (!status.empty() && status[0] == '1') || status == "204" ||
         status == "304";
}

i64 announced_body_length(string_const_ref method, const http::message& response) noexcept {
  if (response_has_no_body(method, response)) return 0;
  const i32 found = find_header(response.headers, "Content-Length");
  if (found == response.headers.size()) return -1;
  const string& text = response.headers[found].value;
  if (text.empty()) return -1;
  u64 value = 0;
  for (char c : text) {
    if (!ascii::is_digit(c) || value > (u64{INT64_MAX} - 9) / 10) return -1;
    value = value * 10 + static_cast<u64>(c - '0');
  }
  return static_cast<i64>(value);
}

// --- transfer_decoder ------------------------------------------------------

transfer_decoder::transfer_decoder(string_const_ref request_log_name, string_const_ref tag) {
  log_name_.append(request_log_name).append(tag).append("[");
  log_name_.append_format("%{d}", static_cast<u64>(reinterpret_cast<std::uintptr_t>(this)));
  log_name_.append("]");
}

transfer_decoder::~transfer_decoder() = default;

error_stack& transfer_decoder::collect_errors(error_stack& stack) const { return stack; }

// Adds the new error first, then lets the derived class append the causes below it, so the log
// shows the whole chain.
void transfer_decoder::set_error(const error_domain& domain, i32 code, const location& where,
                                 string_const_ref note) {
  errors_.add(domain, code, where, note);
  collect_errors(errors_);
  if (auto log = incident::debug(ORV_HERE, log_name_)) {
    string text;
    log.append_message("orv::network::http::basic_request::transfer_decoder::set_error")
        .set_string_attribute("Error", errors_.format(text));
  }
}

// --- identity ----------------------------------------------------------------

transfer_decoder_identity::transfer_decoder_identity(transfer_source& source, const transfer_context& context)
    : transfer_decoder(context.log_name, "Identity"),
      source_(source),
      length_(announced_body_length(context.method, *context.response)),
      remaining_(length_),
      notifier_(source.dispatcher()) {}

// The source may still hold a callback bound to this object.
transfer_decoder_identity::~transfer_decoder_identity() { source_.cancel_notify_can_read(); }

bool transfer_decoder_identity::notify_can_read(callback<void()> ready) {
  if (has_failed()) return false;
  ready_ = std::move(ready);
  // At the end of the body the source may have no more readiness to report, so the callback is
  // posted at once.
  if (is_end_of_body()) {
    source_ready();
    return true;
  }
  if (!source_.notify_can_read(callback<void()>(this, &transfer_decoder_identity::source_ready))) {
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.notify_can_read()");
    return false;
  }
  return true;
}

// Moving ready_ out makes one request yield one callback, and posting keeps it from running inside
// notify_can_read().
void transfer_decoder_identity::source_ready() { notifier_.post(make_fun_message(ORV_HERE, std::move(ready_))); }

i32 transfer_decoder_identity::read(array_ref<u8> buffer) {
  if (has_failed()) return -1;
  if (is_end_of_body()) return 0;
  i32 room = buffer.size();
  // A counted body is not read past its end, because the bytes after it belong to the next
  // response on this connection. With 100 remaining and a 1500-byte buffer, room is 100.
  if (remaining_ >= 0 && remaining_ < room) room = static_cast<i32>(remaining_);
  const i32 count = source_.read(buffer.sub(0, room));
  if (count > 0) {
    if (remaining_ >= 0) remaining_ -= count;
  } else if (count < 0) {
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.read()");
  } else if (remaining_ > 0 && source_.socket_state() == transfer_source::socket_closed_by_peer) {
    // The peer closed before the announced length: a cut body is an
    // error, not a short body taken as whole.
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "Unexpected end of stream.");
    return -1;
  }
  return count;
}

i64 transfer_decoder_identity::total() const { return length_; }

bool transfer_decoder_identity::is_end_of_body() {
  // Without an announced length (remaining_ below 0), the close by the peer is the end of the
  // body.
  return remaining_ == 0 || (remaining_ < 0 && source_.socket_state() == transfer_source::socket_closed_by_peer);
}

// --- chunked -----------------------------------------------------------------

transfer_decoder_chunked2::transfer_decoder_chunked2(transfer_source& source, const transfer_context& context)
    : transfer_decoder(context.log_name, "Chunked2"),
      source_(source),
      state_(response_has_no_body(context.method, *context.response) ? eof : chunk_header),
      notifier_(source.dispatcher()) {}

transfer_decoder_chunked2::~transfer_decoder_chunked2() { source_.cancel_notify_can_read(); }

string_const_ref transfer_decoder_chunked2::state_name(u32 state) noexcept {
  static constexpr const char* kNames[] = {"error", "chunk_header", "crlf_chunk_header", "chunk_body", "trailer", "eof"};
  return state < 6 ? string_const_ref(kNames[state]) : string_const_ref("!!!");
}

bool transfer_decoder_chunked2::notify_can_read(callback<void()> ready) {
  if (has_failed()) return false;
  ready_ = std::move(ready);
  if (state_ == eof) {
    source_ready();
    return true;
  }
  if (!source_.notify_can_read(callback<void()>(this, &transfer_decoder_chunked2::source_ready))) {
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.notify_can_read()");
    state_ = error;
    return false;
  }
  return true;
}

void transfer_decoder_chunked2::source_ready() { notifier_.post(make_fun_message(ORV_HERE, std::move(ready_))); }

// Tells read() whether to go on with its loop. False means no data yet, so read() returns what it
// has; true covers data and also errors, where the loop then meets the error state and returns -1.
bool transfer_decoder_chunked2::after_source_read(i32 count) {
  if (count > 0) return true;
  if (count < 0) {
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.read()");
    state_ = error;
    return true;
  }
  if (source_.socket_state() != transfer_source::socket_closed_by_peer) return false;
  // The peer closed before the last chunk: whether inside a chunk or at a
  // chunk boundary, the body is cut, and a short body must not pass for a
  // whole one.
  if (auto log = incident::debug(ORV_HERE, log_name())) {
    log.append_message("orv::network::http::basic_request::transfer_decoder_chunked2::read")
        .append_message("\nUnexpected end of stream.")
        .set_attribute("State", state_name(state_));
  }
  set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "Unexpected end of stream.");
  state_ = error;
  return true;
}

// Grows buffer_ by read_step, reads into the new tail and cuts off what was not filled, also on
// failure. The read may run past the line into chunk data, which is why chunk_body empties buffer_
// before it turns to the source.
bool transfer_decoder_chunked2::read_line_bytes() {
  const i32 old = buffer_.size();
  buffer_.resize(old + read_step);
  const i32 count = source_.read(buffer_.ref().sub(old, read_step));
  buffer_.resize(old + (count > 0 ? count : 0));
  return after_source_read(count);
}

i32 transfer_decoder_chunked2::read(array_ref<u8> output) {
  if (has_failed()) {
    report_failing(log_name(), "orv::network::http::basic_request::transfer_decoder_chunked2::read", output.size(),
                   errors());
    return -1;
  }
  i32 produced = 0;
  // For "5", CR LF, "hello", CR LF, "0", CR LF, CR LF the states run chunk_header, chunk_body,
  // crlf_chunk_header, chunk_header, trailer, eof. An output of exactly 5 bytes is full after
  // "hello", so the call returns in crlf_chunk_header and eof is reached by a later read with room
  // in its output.
  while (produced < output.size() && state_ != eof) {
    switch (state_) {
      case crlf_chunk_header:
        if (buffer_.size() >= 2) {
          if (buffer_[0] == kCr && buffer_[1] == kLf) {
            buffer_.erase(0, 2);
            state_ = chunk_header;
          } else {
            set_error(error::domain(), error::protocol_violation, ORV_HERE, "Ill-formed chunk.");
            state_ = error;
          }
        } else if (!read_line_bytes()) {
          return produced;
        }
        break;
      case chunk_header: {
        const i32 line_end = find_crlf(buffer_);
        if (line_end < 0) {
          // Tested before reading more, so an endless size line can grow buffer_ past
          // max_line_bytes by one read_step at most.
          if (buffer_.size() > max_line_bytes) {
            set_error(error::domain(), error::protocol_violation, ORV_HERE, "Chunk header too long.");
            state_ = error;
          } else if (!read_line_bytes()) {
            return produced;
          }
          break;
        }
        u32 size = 0;
        if (!parse_chunk_size(buffer_.ref().sub(0, line_end), size)) {
          set_error(error::domain(), error::protocol_violation, ORV_HERE, "Ill-formed chunk size.");
          state_ = error;
          break;
        }
        buffer_.erase(0, line_end + 2);
        chunk_remaining_ = size;
        state_ = size > 0 ? chunk_body : trailer;
        break;
      }
      case chunk_body: {
        // An i64, because a chunk may be larger than an i32 can hold. With 1500 bytes of output, a
        // chunk of 5000 and 200 bytes in buffer_, one pass copies 200 and the next asks the source
        // for 1300.
        i64 room = output.size() - produced;
        if (room > chunk_remaining_) room = chunk_remaining_;
        i32 count = 0;
        if (!buffer_.empty()) {
          count = static_cast<i32>(room < buffer_.size() ? room : buffer_.size());
          std::memcpy(output.data() + produced, buffer_.data(), static_cast<size_t>(count));
          buffer_.erase(0, count);
        } else {
          count = source_.read(output.sub(produced, static_cast<i32>(room)));
          if (count <= 0) {
            if (!after_source_read(count)) return produced;
            break;
          }
        }
        produced += count;
        chunk_remaining_ -= static_cast<u32>(count);
        if (chunk_remaining_ == 0) state_ = crlf_chunk_header;
        break;
      }
      case trailer: {
        const i32 line_end = find_crlf(buffer_);
        if (line_end < 0) {
          // Trailer fields are discarded: keep only what may hold the start
          // of a CR LF split between two reads.
          if (buffer_.size() > 2) buffer_.erase(0, buffer_.size() - 2);
          if (!read_line_bytes()) return produced;
          break;
        }
        // An empty line ends the body. For "X: 1", CR LF, CR LF the first pass finds line_end 4
        // and drops 6 bytes, the second finds 0 and reaches eof.
        if (line_end == 0) state_ = eof;
        buffer_.erase(0, line_end + 2);
        break;
      }
      default:  // error: what this call decoded is not reported
        return -1;
    }
  }
  return produced;
}

// --- deflate -----------------------------------------------------------------

transfer_decoder_deflate::transfer_decoder_deflate(auto_ptr<transfer_decoder>&& inner, const transfer_context& context,
                                                   i64 max_decoded_bytes)
    : transfer_decoder(context.log_name, "Deflate"),
      inner_(std::move(inner)),
      length_(announced_body_length(context.method, *context.response)),
      remaining_(length_),
      max_decoded_bytes_(max_decoded_bytes) {
  if (zlib_.state() == zlib::inflater::failed) {
    set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "zlib");
  }
}

transfer_decoder_deflate::~transfer_decoder_deflate() = default;

// Lists the inflater's errors first, then those of the inner decoder, where a failed inner read
// has left its cause.
error_stack& transfer_decoder_deflate::collect_errors(error_stack& stack) const {
  zlib_.append_errors(stack);
  if (inner_) stack.append(inner_->errors().entries());
  return stack;
}

bool transfer_decoder_deflate::notify_can_read(callback<void()> ready) {
  if (has_failed()) return false;
  ready_ = std::move(ready);
  // need_input_ is set by the last read(). When it is 0, input or decoded output may still be held
  // here while the source stays silent, so the callback is posted without waiting.
  if (!is_end_of_body() && need_input_ != 0) {
    if (!inner_->notify_can_read(callback<void()>(this, &transfer_decoder_deflate::inner_ready))) {
      set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE,
                "_decoder->notify_can_read()");
      return false;
    }
    return true;
  }
  inner_ready();
  return true;
}

void transfer_decoder_deflate::inner_ready() { notifier_.post(make_fun_message(ORV_HERE, std::move(ready_))); }

bool transfer_decoder_deflate::is_end_of_body() {
  // A response without a body has no compressed stream, so the inflater would never report
  // finished.
  if (length_ == 0) return true;
  if (zlib_.state() != zlib::inflater::finished) return false;
  // Known length: every compressed byte consumed. Otherwise the inner
  // framing must have ended too, so that a chunked body's last chunk is
  // read off the connection before it serves another response.
  if (remaining_ >= 0) return remaining_ == 0 && buffer_.empty();
  return inner_->is_end_of_body();
}

i32 transfer_decoder_deflate::read(array_ref<u8> output) {
  static constexpr const char* kFunction = "orv::network::http::basic_request::transfer_decoder_deflate::read";
  if (has_failed()) {
    report_failing(log_name(), kFunction, output.size(), errors());
    return -1;
  }
  if (is_end_of_body()) {
    if (auto log = incident::debug(ORV_HERE, log_name())) {
      log.append_message(kFunction)
          .append_message("\nEnd of file reached.")
          .set_int_attribute("Output Capacity", output.size())
          .set_attribute("Output Size", "0");
    }
    return 0;
  }
  if (output.empty()) return 0;
  // Bounds the time one call spends inflating; after yield_after_ms it returns what it has, and
  // need_input_ tells notify_can_read() whether work is left.
  time::stopwatch started;
  started.start();
  i32 produced = 0;
  for (;;) {
    if (zlib_.state() == zlib::inflater::finished) {
      // Only the rest of the inner framing may follow the stream: drain
      // it, and refuse data after the end of the compressed stream.
      if (!buffer_.empty()) {
        set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE,
                  remaining_ >= 0 ? "Inconsistent Content-Length header." : "Data after the compressed stream.");
        return -1;
      }
      u8 scratch[16];
      // No data is expected. The read makes a chunked inner decoder work through its last chunk
      // and trailer up to eof, and it needs a non-empty buffer because that decoder does nothing
      // for an empty output.
      const i32 count = inner_->read(array_ref<u8>(scratch, 16));
      if (count < 0) {
        set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_decoder.read()");
        return -1;
      }
      if (count > 0) {
        set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE,
                  remaining_ >= 0 ? "Inconsistent Content-Length header." : "Data after the compressed stream.");
        return -1;
      }
      // The end of the framing may not have arrived yet; for a body of unknown length
      // is_end_of_body() then stays false and the caller waits for more input.
      need_input_ = inner_->is_end_of_body() ? 0 : 1;
      return produced;
    }
    // Inflate while there is input, or while the last call filled the
    // output (zlib may hold decoded bytes that did not fit).
    if (!buffer_.empty() || output_pending_) {
      array_const_ref<u8> input = buffer_.ref();
      array_ref<u8> window = output.sub(produced);
      // process() shrinks input and window by what it used, so the differences in size are the
      // counts. With 4000 bytes in buffer_ and 1000 left in input, consumed is 3000.
      const u32 state = zlib_.process(input, window);
      if (state == zlib::inflater::failed) {
        set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_zlib.process()");
        return -1;
      }
      const i32 consumed = buffer_.size() - input.size();
      const i32 made = output.size() - produced - window.size();
      output_pending_ = window.empty();
      produced += made;
      decoded_bytes_ += made;
      // decoded_bytes_ adds up over the whole body, not per call, and a limit of 0 or less means
      // none.
      if (max_decoded_bytes_ > 0 && decoded_bytes_ > max_decoded_bytes_) {
        set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE, "Decoded body too large.");
        return -1;
      }
      buffer_.erase(0, consumed);
      if (consumed > 0 && remaining_ >= 0) {
        // The end of the announced length and the end of the stream have to coincide. remaining_
        // counts bytes not yet fetched and buffer_ holds those fetched but not inflated: a stream
        // that finishes with 20 bytes left in either, or is still decompressing with both used up,
        // contradicts Content-Length.
        const bool more_expected = remaining_ > 0 || !buffer_.empty();
        if (more_expected != (state == zlib::inflater::decompressing)) {
          set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE,
                    "Inconsistent Content-Length header.");
          return -1;
        }
      }
      if (state == zlib::inflater::finished) continue;
      if (produced == output.size() || started.elapsed_ms() >= yield_after_ms) {
        need_input_ = (buffer_.empty() && !output_pending_) ? 1 : 0;
        return produced;
      }
    }
    if (buffer_.size() >= intermediate_capacity) {
      set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE,
                "Unacceptable intermediate buffer size.");
      return -1;
    }
    i32 room = intermediate_capacity - buffer_.size();
    // When remaining_ is 0 this makes room 0, the read below yields nothing and the stream is
    // reported as ended too early.
    if (remaining_ >= 0 && remaining_ < room) room = static_cast<i32>(remaining_);
    const i32 old = buffer_.size();
    buffer_.resize(old + room);
    const i32 count = inner_->read(buffer_.ref().sub(old, room));
    buffer_.resize(old + (count > 0 ? count : 0));
    if (count < 0) {
      set_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_decoder.read()");
      return -1;
    }
    if (count == 0) {
      // No data yet is normal while the inner decoder has more to come. Otherwise all compressed
      // bytes are in and the inflater still wants more, so the body is cut.
      if (!inner_->is_end_of_body() && !(remaining_ == 0)) {
        need_input_ = 1;
        return produced;
      }
      set_error(generic_error::domain(), generic_error::protocol_error, ORV_HERE, "Premature end of data.");
      return -1;
    }
    if (remaining_ >= 0) remaining_ -= count;
  }
}

}  // namespace orv::network::http
