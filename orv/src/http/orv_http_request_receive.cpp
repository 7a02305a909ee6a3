// orv_http_request_receive.cpp: the response side of
// `orv::network::http::basic_request`: reading and interpreting the head,
// choosing the body decoders and handing out decoded body bytes; see
// orv_http_request.h.
#include <algorithm>

#include "orv_format.h"
#include "orv_http_request.h"
#include "orv_incident.h"

namespace orv::network::http {

namespace {

constexpr u32 kSocketConnected = transfer_source::socket_connected;
constexpr u32 kSocketFinishedByPeer = transfer_source::socket_closed_by_peer;

// The first value of `name`; "identity" counts as absent (RFC 9112 section
// 6.1 lists no such transfer coding; old servers still send it).
const string* coding(const header_list& headers, string_const_ref name) {
  // find_header() gives headers.size() when no header matches, which becomes nullptr here. The
  // value is handed on whole, so a list such as "gzip, br" equals none of the codings that
  // choose_decoder() compares with.
  const i32 found = find_header(headers, name, 0);
  if (found >= headers.size()) return nullptr;
  if (string::equals_nocase(headers[found].value.ref(), "identity")) return nullptr;
  return &headers[found].value;
}

}  // namespace

bool basic_request::read_header(done_callback done) {
  if (!arm_side(read_side_, state_ == connected, std::move(done), ORV_HERE)) return false;
  parser_.reset();
  // Both framing decoders cancel their pending notification on source_ when destroyed, so nothing
  // of the last body can fire during this head. Bytes that source_ has read ahead stay there and
  // are parsed first.
  decoder_.reset();
  received_ = 0;
  if (options_.callbacks.download_progress) options_.callbacks.download_progress(0, -1);
  read_head_step();
  return true;
}

// Runs once from read_header() and again from each readiness notification. The parser keeps its
// state between runs, so a head may arrive split at any byte. The read side is posted once the
// head is interpreted, or when a close or an error ends the wait.
void basic_request::read_head_step(int) {
  if (state_ != connected) return;
  // source_ answers connected while it still holds bytes, so a head that came along with the last
  // body is parsed even if the peer has closed since.
  u32 socket_state = source_.socket_state();
  if (socket_state != kSocketConnected) {
    if (socket_state == kSocketFinishedByPeer) {
      set_state(disconnected);
    } else {
      set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    }
    post_read_side();
    return;
  }
  // Read in blocks; what follows the head goes back to the source, where
  // the body decoder (or the next head) finds it first.
  u8 block[4096];
  for (i32 got; (got = source_.read(array_ref<u8>(block, sizeof block))) > 0;) {
    const i32 taken = parser_.consume(array_const_ref<u8>(block, got));
    // This test comes before head_complete(), which is also true for a head that ended but proved
    // ill-formed.
    if (taken < 0) {
      set_state_error(error::domain(), error::protocol_violation, ORV_HERE, "Ill-formed server response.");
      post_read_side();
      return;
    }
    if (parser_.head_complete()) {
      // With got = 1000 and a head that ends after 300 bytes, taken is 300 and the other 700 go
      // back to source_.
      source_.put_back(array_const_ref<u8>(block + taken, got - taken));
      timeout_.cancel();
      interpret_header();
      return;
    }
  }
  socket_state = source_.socket_state();
  if (socket_state == kSocketConnected) {
    if (comm_.notify_can_read(socket_id_, callback<void(int)>(this, &basic_request::read_head_step))) {
      arm_timeout();
      return;
    }
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.want_read()");
  } else if (socket_state == kSocketFinishedByPeer) {
    set_state(disconnected);
  } else {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.read()");
  }
  post_read_side();
}

// Stores the cookies before the decoder is chosen, so they are kept even when the body's coding is
// then refused. choose_decoder() posts the read side in both cases.
void basic_request::interpret_header() {
  const message& head = parser_.response();
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    string text;
    text.append(head.start_line[0].ref()).append(" ").append(head.start_line[1].ref()).append(" ");
    text.append(head.start_line[2].ref()).append("\n");
    write_headers_for_log(head.headers, text, "\n");
    log.append_message("orv::network::http::basic_request::interpret_header\nReceived HTTP response header.")
        .set_string_attribute("Message", text);
  }
  if (cookies_ != nullptr) {
    const connection_security over =
        string::equals_nocase(request_.scheme.ref(), "https") ? connection_security::tls : connection_security::plain;
    for (i32 at = find_header(head.headers, "Set-Cookie", 0); at < head.headers.size();
         at = find_header(head.headers, "Set-Cookie", at + 1)) {
      cookies_->set_cookie(request_.host.ref(), request_.path.ref(), head.headers[at].value.ref(), over);
    }
  }
  choose_decoder();
}

// Builds the decoders from the inside out: one that finds the end of the body on source_, then,
// for deflate or gzip, one that owns it and inflates its output. A chunked gzip body is read as
// deflate over chunked over source_. A coding without a decoder leaves decoder_ empty, which is
// the sign of failure further down.
void basic_request::choose_decoder() {
  const message& head = parser_.response();
  const string* transfer = coding(head.headers, "Transfer-Encoding");
  const string* content = coding(head.headers, "Content-Encoding");
  transfer_context context;
  context.method = request_.method.ref();
  context.response = &head;
  context.log_name = log_name_.ref();
  if (transfer == nullptr) {
    decoder_ = make_auto<transfer_decoder_identity>(source_, context);
  } else if (string::equals_nocase(transfer->ref(), "chunked")) {
    decoder_ = make_auto<transfer_decoder_chunked2>(source_, context);
  }
  if (content != nullptr && decoder_) {
    if (string::equals_nocase(content->ref(), "deflate") || string::equals_nocase(content->ref(), "gzip")) {
      decoder_ = make_auto<transfer_decoder_deflate>(std::move(decoder_), context, options_.max_decoded_body_bytes);
    } else {
      decoder_.reset();
    }
  }
  if (!decoder_) {
    string note;
    if (transfer != nullptr) note.append("Transfer-Encoding: ").append(transfer->ref());
    if (content != nullptr) {
      if (!note.empty()) note.append("; ");
      note.append("Content-Encoding: ").append(content->ref());
    }
    set_state_error(error::domain(), error::unsupported_transfer_encoding, ORV_HERE, note.ref());
  }
  post_read_side();
}

bool basic_request::notify_can_read(done_callback done) {
  if (!arm_side(read_side_, state_ == connected && decoder_, std::move(done), ORV_HERE)) return false;
  if (!decoder_->notify_can_read(callback<void()>(this, &basic_request::decoder_ready))) {
    // The read side stays armed: the owner learns of the failure from the
    // result.
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return false;
  }
  arm_timeout();
  if (options_.callbacks.download_progress) options_.callbacks.download_progress(static_cast<i64>(received_), decoder_->total());
  return true;
}

void basic_request::decoder_ready() {
  if (state_ != connected) return;
  timeout_.cancel();
  post_read_side();
}

// Returns the decoded byte count, -1 on failure, or 0, which may mean the end of the body, a
// disconnected state or simply nothing to read yet; body_complete() tells the first from the last.
i32 basic_request::read_body(array_ref<u8> buffer) {
  if (state_ == failed) return -1;
  if (state_ == disconnected) return 0;
  if (state_ != connected || !decoder_) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, "Bad state.");
    return -1;
  }
  if (decoder_->is_end_of_body()) {
    timeout_.cancel();
    return 0;
  }
  const i32 count = decoder_->read(buffer);
  if (count < 0) {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    decoder_.reset();
    return count;
  }
  received_ += static_cast<u64>(count);
  const u32 socket_state = comm_.get_socket_state(socket_id_);
  if (socket_state == kSocketConnected) {
    if (decoder_->is_end_of_body()) {
      timeout_.cancel();
    } else if (timeout_.is_armed() && count > 0) {
      arm_timeout();
    }
  } else if (socket_state == kSocketFinishedByPeer) {
    // After a close the state stays connected while reads still yield bytes, so the caller can
    // fetch what is left.
    if (count == 0) set_state(disconnected);
  } else {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    decoder_.reset();
  }
  return count;
}

bool basic_request::body_complete() {
  if (!decoder_ || !decoder_->is_end_of_body()) return false;
  if (options_.callbacks.download_progress) options_.callbacks.download_progress(static_cast<i64>(received_), decoder_->total());
  return true;
}

// ---------------------------------------------------------------------------
// The decoders' view of the socket

basic_request::socket_source::socket_source(basic_request& owner)
    : owner_(owner), notifier_(owner.comm_.dispatcher()) {}

// Bytes held in ahead_ are served first and are not topped up from the socket in the same call:
// with 4000 waiting, reads of 1500 get 1500, 1500 and 1000. A read of block_read_bytes or more
// with nothing waiting goes straight to the socket, without the extra copy.
i32 basic_request::socket_source::read(array_ref<u8> buffer) {
  i32 waiting = ahead_.size() - ahead_offset_;
  if (waiting <= 0 && buffer.size() < block_read_bytes) {
    // Small reads (the 1500-byte sink steps) would cost one system call
    // each: one block read serves many of them from here. The bytes are the
    // same, so decoders and sinks see exactly what they would have seen.
    ahead_.resize(block_read_bytes);
    const i32 got = owner_.comm_.read(owner_.socket_id_, ahead_.ref());
    if (got <= 0) {
      // ahead_ was grown to a full block before the read; left that way, its filler would be
      // served as body bytes.
      clear();
      return got;
    }
    ahead_.resize(got);
    ahead_offset_ = 0;
    waiting = got;
  }
  if (waiting > 0) {
    const i32 count = buffer.size() < waiting ? buffer.size() : waiting;
    std::copy_n(ahead_.data() + ahead_offset_, count, buffer.data());
    ahead_offset_ += count;
    if (ahead_offset_ == ahead_.size()) clear();
    return count;
  }
  return owner_.comm_.read(owner_.socket_id_, buffer);
}

u32 basic_request::socket_source::socket_state() {
  // Held bytes hide a close by the peer; otherwise a body that ends with the connection would be
  // taken as over before these are read.
  if (ahead_offset_ < ahead_.size()) return kSocketConnected;
  return owner_.comm_.get_socket_state(owner_.socket_id_);
}

bool basic_request::socket_source::notify_can_read(callback<void()> ready) {
  ready_ = std::move(ready);
  if (ahead_offset_ < ahead_.size()) {
    // The bytes are here already: no readiness will come for them.
    notifier_.cancel();
    notifier_.post(make_fun_message(ORV_HERE, callback<void()>(this, &socket_source::deliver)));
    return true;
  }
  return owner_.comm_.notify_can_read(owner_.socket_id_, callback<void(int)>(this, &socket_source::readable));
}

// The request to comm_ is not withdrawn; should it still fire, deliver() finds ready_ empty and
// does nothing.
void basic_request::socket_source::cancel_notify_can_read() {
  ready_ = {};
  notifier_.cancel();
}

// The bytes go in front of what is still unread, since they came off the connection earlier: 700
// put back before 300 unread make 1000, with the offset at 0 again.
void basic_request::socket_source::put_back(array_const_ref<u8> bytes) {
  if (bytes.empty()) return;
  array<u8> joined;
  joined.append(bytes);
  joined.append(ahead_.data() + ahead_offset_, ahead_.size() - ahead_offset_);
  ahead_ = std::move(joined);
  ahead_offset_ = 0;
}

void basic_request::socket_source::clear() {
  ahead_.clear();
  ahead_offset_ = 0;
}

void basic_request::socket_source::readable(int id) {
  if (id != owner_.socket_id_) return;
  deliver();
}

void basic_request::socket_source::deliver() {
  // ready_ is emptied before the call, so the callback may ask for the next notification without
  // having its new request wiped.
  callback<void()> call = std::move(ready_);
  ready_ = {};
  if (call) call();
}

shared_ptr<orv::message::dispatcher> basic_request::socket_source::dispatcher() {
  return owner_.comm_.dispatcher();
}

}  // namespace orv::network::http
