// orv_sip_reader.h: the SIP message reader. A SIP channel feeds it the bytes
// it receives, one datagram at a time (UDP) or one chunk at a time (TCP,
// TLS); the reader finds the header section (lines end with CR LF only;
// white space before the start line is skipped; a line starting with white
// space continues the line before it), parses it into a message tree
// (orv_sip_header_parsers.h), reads the body by its Content-Length and queues
// every finished message, first in, first out.
//
// Framing (RFC 3261 section 18.3): the reader is told whether it reads
// datagrams or a stream. In a datagram a missing Content-Length means the
// rest of the datagram, bytes after the first message are discarded, and a
// datagram that ends inside a message makes that message ill-formed. On a
// stream a missing Content-Length means 0, and a message may span chunks.
//
// Ill-formed messages: a start line that does not split, a Content-Length
// that is not a decimal number up to 2^31 - 1, two Content-Lengths that
// differ, a message past one of the limits, a datagram that ends inside a
// message, or a queue already full. The reader then pushes one "Protocol
// Violation" error onto `errors()`, queues the message without a tree (its
// body holding the input left), and reads nothing more until reset(): a
// stream channel drops its connection, the UDP channel resets for the next
// datagram.
//
// The reader and the printer (orv_sip_printer.h) agree: a delivered message
// whose tree the printer would refuse (a field holding CR, LF or NUL where
// the printer writes it as it stands) carries the flaw `unprintable_field`;
// nothing answers, relays or logs such a tree by printing it.
//
// Limits (`reader_limits`) bound what one peer can make the reader hold: the
// header section, its line count, the body, and the queue.
//
// Owns: the message in the making and its buffers.
// Thread: loop-bound (the channel's thread); no locks.
// Errors: ill-formed input is reported as above; allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_error.h"
#include "orv_sip_flaws.h"
#include "orv_sip_header_parsers.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::network::sip::layer::message {

enum class framing : u8 { datagram, stream };

struct reader_limits {
  i32 head_bytes = 64 * 1024;        // the start line and header lines, CR LF included
  i32 header_lines = 256;            // physical lines of the header section
  i32 body_bytes = 4 * 1024 * 1024;  // Content-Length, or a datagram's rest
  i32 queued_messages = 256;         // finished messages waiting in the queue
};

// One message as the reader hands it over.
struct raw_message {
  // The parsed message with its "Body"; null for an ill-formed message.
  auto_ptr<xml::tree> tree;
  // An ill-formed message: the header section read so far and the input
  // that was left when the reader gave up.
  string head;
  string body;
  // What the reader found wrong with a delivered message.
  flaw_set flaws;
};

// Finished messages, first in, first out, up to a capacity.
class received_queue {
 public:
  explicit received_queue(i32 capacity = reader_limits{}.queued_messages) noexcept : capacity_(capacity) {}
  received_queue(const received_queue&) = delete;
  received_queue& operator=(const received_queue&) = delete;
  ~received_queue();

  i32 size() const noexcept { return items_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  bool full() const noexcept { return size() >= capacity_; }
  i32 capacity() const noexcept { return capacity_; }

  // Appends a message; false, with the message left in `message`, when the
  // queue is full.
  [[nodiscard]] bool push(auto_ptr<raw_message>& message);
  // Takes the oldest message (null when empty).
  [[nodiscard]] auto_ptr<raw_message> pop();

 private:
  array<raw_message*> items_;  // owned; [head_, size) are queued
  i32 head_ = 0;
  i32 capacity_;
};

class reader {
 public:
  enum class state : u32 { header, body, failed };

  explicit reader(framing mode, const reader_limits& limits = {});
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Reads all of `data`, appending every message it finishes to `out`. False
  // when the reader is failed on entry or becomes failed; true otherwise
  // (also for empty data or data that ends inside a message on a stream).
  [[nodiscard]] bool feed(received_queue& out, string_const_ref data);
  // Back to the start: no message in the making, no errors.
  void reset() noexcept;

  state current_state() const noexcept { return state_; }
  // True while a message has begun and is not finished (what a stream that
  // closes now would lose).
  bool is_inside_message() const noexcept { return state_ == state::body || (state_ == state::header && started_); }
  const error_stack& errors() const noexcept { return errors_; }
  framing mode() const noexcept { return mode_; }

 private:
  // The header section is complete in `head`, its lines collected; `rest`
  // follows it.
  void end_of_header(received_queue& out, string_const_ref head, string_const_ref& rest);
  // Collects the CR LF lines of `text` from its start into lines_, folded
  // lines joined, up to the empty line that ends a header section; returns
  // the position after that line, not_found when `text` ends first, or a
  // negative value past the line limit. Notes a CR or LF inside a line in
  // lone_line_break_.
  i32 collect_lines(string_const_ref text);
  // Joins each line starting with white space to the line before it.
  void unfold();
  // Takes body bytes from `data`; finishes the message when it is complete.
  void read_body(received_queue& out, string_const_ref& data);
  void finish(received_queue& out, string_const_ref body);
  // Makes the current message ill-formed: `reason` and "Received ill-formed
  // message." on the errors, the message queued without tree.
  void fail(received_queue& out, string_const_ref reason, string_const_ref head, string_const_ref rest);

  framing mode_;
  reader_limits limits_;
  state state_ = state::header;
  bool started_ = false;  // the start line has begun
  string head_;           // a header section that spans feeds
  i32 content_length_ = 0;
  string body_;  // the body so far
  auto_ptr<raw_message> current_;
  parser parser_;
  error_stack errors_;
  array<string_const_ref> lines_;  // scratch of end_of_header
  bool lone_line_break_ = false;   // a line of lines_ holds CR or LF
  string unfolded_;                // folded lines joined
};

}  // namespace orv::network::sip::layer::message
