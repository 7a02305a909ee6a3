// orv_http_client.cpp: `orv::network::http::client`; see orv_http_client.h.
#include "orv_http_client.h"

#include <algorithm>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_time.h"

namespace orv::network::http {

// The done message of request(): calls the callback with the client.
class client::done_message final : public orv::message {
 public:
  done_message(client& owner, done_callback&& done) : owner_(owner), done_(std::move(done)) {}
  void handle() override {
    // Moved into a local so the callable outlives the call even if the callback leads to this
    // message being destroyed. An empty callback is skipped.
    done_callback call = std::move(done_);
    if (call) call(owner_);
  }

 private:
  client& owner_;
  done_callback done_;
};

string_const_ref client::format_state(u32 state) noexcept {
  switch (state) {
    case ready: return "Ready";
    case busy: return "Busy";
    case done: return "Done";
    case failed: return "Error";
    default: return "!!!";
  }
}

client::client(communicator2& comm, cookies& store, const client_options& options, string_const_ref prefix)
    : exchange_(comm, store, options, prefix), completion_(comm.dispatcher()), continuation_(comm.dispatcher()) {
  set_settings(options);
}

// Continuations go through the communicator's dispatcher in both forms:
// the exchange's callbacks run there, and so must the client's.
client::client(communicator2& comm, const client_options& options, string_const_ref prefix)
    : exchange_(comm, options, prefix), completion_(comm.dispatcher()), continuation_(comm.dispatcher()) {
  set_settings(options);
}

client::~client() {
  // Both notifiers may hold messages that refer to this client, so they are cancelled before any
  // member goes away.
  continuation_.cancel();
  completion_.cancel();
}

// The credentials stay inside `options_` here; start() puts them in use for each request.
void client::set_settings(const client_options& options) {
  options_ = options;
  max_redirects_ = options.max_redirects;
  expect_continue_ = options.expect_continue != 0;
  max_body_bytes_ = options.max_memory_body_bytes;
  upload_progress_ = options.callbacks.upload_progress;
}

void client::reset(const client_options& options) {
  set_settings(options);
  exchange_.reset(options);
  state_ = ready;
  previous_state_ = ready;
  errors_ = error_stack();
  method_.resize(0);
  url_ = uri();
  headers_.clear();
  // leave_busy() keeps the collected response bytes, which is why they are cleared separately on
  // the next step.
  leave_busy();
  response_.bytes.clear();
  completion_.cancel();
  continuation_.cancel();
  redirect_count_ = 0;
  // Both places that begin a fresh count, this one and start(), take the limit from the current
  // settings.
  redirect_limit_ = max_redirects_;
  method_in_use_.reset();
  exchange_stripped_ = false;
  user_.resize(0);
  password_.resize(0);
}

// Releases what only a running request needs. `response_.bytes` is left out on purpose: body() and
// take_body() read it after the request has ended.
void client::leave_busy() {
  body_ = request_body();
  ring_read_ = 0;
  ring_filled_ = 0;
  total_ = 0;
  sent_ = 0;
  taken_ = 0;
  response_.sink.reset();
}

void client::set_state_error(const error_domain& domain, i32 code, const location& at, string_const_ref note) {
  // The first error wins: once failed, later errors from the same request are not recorded.
  if (state_ == failed) return;
  errors_.add(domain, code, at, note);
  if (auto log = incident::debug(ORV_HERE, exchange_.log_name().ref())) {
    string text;
    // The URL goes through masked_url() because `url_` can carry a user and a password.
    log.append_message("orv::network::http::client::set_state_error")
        .set_string_attribute("Uri", masked_url(url_))
        .set_string_attribute("Method", method_)
        .set_string_attribute("Error", errors_.format(text));
  }
  previous_state_ = state_;
  state_ = failed;
  // Comes after the log entry and drops the body and the sink, so neither may be used once an
  // error is set.
  leave_busy();
}

// For failures after start() has accepted a request: the caller learns of them only through the
// completion. Refusals inside start() use set_state_error() alone, as their report is the false
// result.
void client::fail(const error_domain& domain, i32 code, const location& at, string_const_ref note) {
  set_state_error(domain, code, at, note);
  completion_.post();
}

void client::add_errors(error_stack& out) const {
  out.append(errors_.entries());
  out.append(exchange_.errors().entries());
}

// ---------------------------------------------------------------------------
// Starting

bool client::request(string_const_ref method, string_const_ref url, header_list&& headers, request_body&& body,
                     response_body&& response, done_callback done) {
  // An empty `done` is still wrapped in a message, so it passes the null check in start(), and
  // handle() then skips the call.
  return start(method, url, std::move(headers), std::move(body), std::move(response),
               make_auto<done_message>(*this, std::move(done)));
}

bool client::post(string_const_ref url, request_body&& body, done_callback done, header_list&& headers) {
  return request("POST", url, std::move(headers), std::move(body), response_body(), std::move(done));
}

bool client::start(string_const_ref method, string_const_ref url, header_list&& headers, request_body&& body,
                   response_body&& response, auto_ptr<orv::message>&& finished) {
  // All checks come before the pending completion and the request fields are replaced. A call
  // while busy is more than refused: it puts the client in the failed state, so wait for the
  // completion first.
  if (state_ != ready && state_ != done) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, "Bad state.");
    return false;
  }
  if (!finished) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, "done.is_null()");
    return false;
  }
  // A resend after a dropped connection has to read the body from its beginning again, which only
  // a seekable source allows.
  if (body.source && body.source->seekable() == nullptr) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, ORV_HERE,
                    "Seekable body source required.");
    return false;
  }
  // Parsed into a local, so a URL that doesn't parse leaves `url_` as it was.
  uri parts;
  if (!uri::parse(parts, url)) {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, url);
    return false;
  }
  completion_.cancel();
  completion_.set_pending(std::move(finished));
  // The previous state tells a request that starts on a connection kept
  // from a completed one (2), the only kind that is sent again silently.
  previous_state_ = state_;
  state_ = busy;
  method_ = method;
  url_ = std::move(parts);
  headers_ = std::move(headers);
  body_ = std::move(body);
  response_ = std::move(response);
  // Bytes that came in with the caller's response body are dropped, because download() appends
  // behind the current size.
  response_.bytes.clear();
  redirect_count_ = 0;
  redirect_limit_ = max_redirects_;
  // A method lives for one request: the next starts unauthenticated.
  method_in_use_.reset();
  // The last request left the exchange with reduced options after a redirect to another origin.
  // This request is new and gets the full options back, at the cost of the kept connection.
  if (exchange_stripped_) {
    exchange_stripped_ = false;
    exchange_.reset(options_);
  }
  set_credentials(options_.credentials.user.ref(), options_.credentials.password.ref());
  if (!url_.user.empty() || !url_.password.empty()) set_credentials(url_.user.ref(), url_.password.ref());
  send();
  return true;
}

// Used for the first attempt and for resends. It derives the length, the ring and the
// authentication from the members each time, so callers only have to rewind the body and its
// counters.
void client::send() {
  total_ = body_.source ? body_.length : static_cast<u64>(body_.bytes.size());
  set_header(headers_, "Content-Length", format("%{}", total_).ref());
  if (total_ != 0) {
    if (expect_continue_) set_header(headers_, "Expect", "100-continue");
    // A 100-byte body needs a 100-byte ring, a large one 4096 bytes; a bigger ring from before is
    // kept. With a body the ring is never empty, which upload() relies on when it takes positions
    // modulo its size.
    const i32 wanted = static_cast<i32>(std::min<u64>(total_, upload_ring_bytes));
    if (ring_.size() < wanted) ring_.resize(wanted);
    ring_read_ = 0;
    ring_filled_ = 0;
  }
  // Done for every send, since a Digest answer with qop carries its own nonce count and an earlier
  // header can't be reused.
  apply_authentication();
  const u32 connection = exchange_.state();
  // The exchange can't carry another request in its current state, so it starts afresh.
  // `previous_state_` is set to ready because a new connection has no kept-connection excuse: if
  // it fails too, the failure is reported instead of sent again.
  if (connection != basic_request::not_connected && connection != basic_request::connected) {
    previous_state_ = ready;
    exchange_.reset(connection_options());
  }
  // start() still returns true when this fails; the error arrives through the completion.
  if (!exchange_.write_header(method_.ref(), url_, headers_,
                              basic_request::done_callback(this, &client::head_written))) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_rq.write_header()");
  }
}

bool client::resend_on_dropped_connection() {
  // All three must hold for a resend: the connection is gone, the request is still running, and
  // the one before it completed. The first request of a new client is therefore never repeated
  // here.
  if (exchange_.state() == basic_request::connected || state_ != busy || previous_state_ != done) return false;
  if (auto log = incident::debug(ORV_HERE, exchange_.log_name().ref())) {
    log.append_message("orv::network::http::client::send\nKept connection was closed; sending again.");
  }
  // Rewind what the first attempt consumed of the body.
  sent_ = 0;
  taken_ = 0;
  ring_read_ = 0;
  ring_filled_ = 0;
  // Seeks from the end, so it works however much was consumed. The body has to be the last
  // `length` bytes of the source: with 1000 bytes and a length of 200, reading restarts at 800.
  if (body_.source) body_.source->seekable()->seek_end(-static_cast<i64>(body_.length));
  send();  // previous state becomes 0 there: at most once in a row
  return true;
}

// ---------------------------------------------------------------------------
// Sending

void client::head_written(basic_request& rq) {
  // The callbacks ask this first, because a closed kept connection would otherwise be reported as
  // a failure by the checks that follow.
  if (resend_on_dropped_connection()) return;
  if (total_ != 0 && !expect_continue_) {
    upload(rq);
    return;
  }
  // With "Expect" set, the body is held back until interim_read() has seen the server's answer.
  if (total_ != 0) {
    if (state_ != busy || rq.state() != basic_request::connected ||
        !rq.read_header(basic_request::done_callback(this, &client::interim_read))) {
      fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    }
    return;
  }
  // Without a body there is nothing to upload, so this goes straight on to reading the response
  // head.
  body_sent(rq);
}

void client::interim_read(basic_request& rq) {
  if (resend_on_dropped_connection()) return;
  if (!rq.head_complete()) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return;
  }
  if (rq.response().start_line[1].ref() == "100") {
    upload(rq);
    return;
  }
  // A final answer in place of "100": the body is not sent (RFC 9110
  // section 10.1.1).
  head_read(rq);
}

// Runs once for each stretch of writable room until the body is out. `taken_` counts bytes put
// into the ring and `sent_` bytes the exchange accepted; after each step `taken_` - `sent_` equals
// `ring_filled_`.
void client::upload(basic_request& rq) {
  // A kept connection may also show itself closed while the body goes out.
  if (resend_on_dropped_connection()) return;
  if (state_ != busy || rq.state() != basic_request::connected) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return;
  }
  const u32 size = static_cast<u32>(ring_.size());
  // Refill the free part of the ring.
  while (taken_ < total_ && ring_filled_ < size) {
    // With size 4096, read position 1000 and 3000 bytes filled, writing starts at 4000 with room
    // for 96. The next pass wraps to 0 and has room for 1000, up to the read position.
    const u32 write_at = (ring_read_ + ring_filled_) % size;
    // With the ring not full, the write position equals the read position
    // only when the ring is empty.
    const u32 room = write_at >= ring_read_ ? size - write_at : ring_read_ - write_at;
    // Limited by what is left of the announced length, so a source is never read past it.
    const u32 wanted = static_cast<u32>(std::min<u64>(room, total_ - taken_));
    u64 got = 0;
    if (body_.source) {
      got = body_.source->read(array_ref<u8>(ring_.data() + write_at, static_cast<i32>(wanted)));
      // The source ended early. Content-Length has already been sent, so the request can't be
      // finished with fewer bytes.
      if (got < 1) {
        fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_wbody.data_source.read()");
        return;
      }
    } else {
      got = wanted;
      std::copy_n(body_.bytes.data() + taken_, wanted, ring_.data() + write_at);
    }
    ring_filled_ += static_cast<u32>(got);
    taken_ += got;
  }
  if (ring_filled_ != 0) {
    // One write takes only a contiguous piece. With the read position at 3000 and 2000 bytes
    // filled in a ring of 4096, it offers 1096; the other 904 at the start follow in a later call.
    const u32 run = std::min(ring_filled_, size - ring_read_);
    const i32 written = rq.write_body(array_const_ref<u8>(ring_.data() + ring_read_, static_cast<i32>(run)));
    // Only a negative result is an error. Zero means nothing was accepted now, and the data stays
    // in the ring for the next call.
    if (written < 0) {
      if (resend_on_dropped_connection()) return;
      fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_rq.write_body()");
      return;
    }
    ring_read_ = (ring_read_ + static_cast<u32>(written)) % size;
    ring_filled_ -= static_cast<u32>(written);
    // Reports the count before this write; body_sent() gives the final one. A body written in a
    // single step reports 0 here and its full length there.
    if (upload_progress_) upload_progress_(static_cast<i64>(sent_), static_cast<i64>(total_));
    sent_ += static_cast<u64>(written);
  }
  // Once everything is handed over, wait until it is written before reading the response;
  // otherwise come back when more can be written.
  const bool armed = sent_ >= total_ ? rq.notify_written(basic_request::done_callback(this, &client::body_sent))
                                     : rq.notify_can_write(basic_request::done_callback(this, &client::upload));
  if (!armed) fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
}

void client::body_sent(basic_request& rq) {
  if (state_ != busy || rq.state() != basic_request::connected ||
      !rq.read_header(basic_request::done_callback(this, &client::head_read))) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return;
  }
  // An empty body reports no progress at all.
  if (total_ != 0 && upload_progress_) upload_progress_(static_cast<i64>(sent_), static_cast<i64>(total_));
}

// ---------------------------------------------------------------------------
// Receiving

void client::head_read(basic_request& rq) {
  if (resend_on_dropped_connection()) return;
  if (!rq.head_complete()) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return;
  }
  // A "100" can still arrive here after the upload or without having been asked for. It is not the
  // answer, so the next head is read with this same callback.
  if (rq.response().start_line[1].ref() == "100") {
    if (!rq.read_header(basic_request::done_callback(this, &client::head_read))) {
      fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_rq.read_header()");
    }
    return;
  }
  download(rq);
}

// Can be entered many times for one response; the size of `response_.bytes` is what carries the
// progress of a collected body from one entry to the next.
void client::download(basic_request& rq) {
  // Bodies of other statuses, such as a redirect or an error page, are collected in memory, so the
  // sink receives nothing but the content of a "200".
  const bool to_sink = response_.sink && rq.response().start_line[1].ref() == "200";
  time::stopwatch slice;
  slice.start();
  i32 count = 0;
  while (true) {
    if (to_sink) {
      // With a sink, `response_.bytes` is only a scratch buffer, overwritten by each step.
      response_.bytes.resize(sink_step_bytes);
      count = rq.read_body(response_.bytes.ref());
      if (count > 0) {
        const u64 accepted =
            response_.sink->write(array_const_ref<u8>(response_.bytes.data(), count));
        // The sink has to take every byte it is offered; a short write ends the request.
        if (accepted < static_cast<u64>(count)) {
          response_.bytes.clear();
          fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "data_sink->write()");
          return;
        }
      }
    } else {
      const i32 size = response_.bytes.size();
      i32 free = response_.bytes.capacity() - size;
      // Uses spare capacity if it is at least one step, else grows by half plus a step: 3000 bytes
      // with 200 spare ask for 3000 more.
      if (free < sink_step_bytes) free = size / 2 + sink_step_bytes;
      // Collected bodies are capped: a server must not exhaust our memory.
      // One byte past the cap is read to tell a body that exceeds it.
      if (max_body_bytes_ > 0 && static_cast<i64>(size) + free > max_body_bytes_) {
        // With a cap of 10000 and 9000 bytes collected, at most 1001 are read: a total of 10000
        // passes, 10001 is refused. A cap of zero or less means no limit.
        free = static_cast<i32>(std::max<i64>(max_body_bytes_ - size, 0)) + 1;
      }
      response_.bytes.resize(size + free);
      count = rq.read_body(array_ref<u8>(response_.bytes.data() + size, free));
      // Cuts off the part of the buffer that was not filled; a negative count is an error and adds
      // nothing.
      response_.bytes.resize(size + (count > 0 ? count : 0));
      if (max_body_bytes_ > 0 && response_.bytes.size() > max_body_bytes_) {
        response_.bytes.clear();
        fail(generic_error::domain(), generic_error::protocol_error, ORV_HERE, "Response body too large.");
        return;
      }
    }
    if (count < 1 || slice.elapsed_ms() >= read_slice_ms) break;
  }
  // Drops the scratch data, so body() is empty when a sink took the content.
  if (to_sink) response_.bytes.clear();
  if (count < 0) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    return;
  }
  if (rq.body_complete()) {
    response_complete();
    return;
  }
  // Nothing to read now, but the body isn't finished: wait for more data.
  if (count == 0) {
    if (!rq.notify_can_read(basic_request::done_callback(this, &client::download))) {
      fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    }
    return;
  }
  // The slice is used up while data keeps coming: let the loop run what
  // waits, then go on (a pause here would only halve the throughput).
  continuation_.post(make_fun_message(ORV_HERE, callback<void()>(this, &client::resume_download)));
}

void client::resume_download() {
  // The posted message brings no argument, so the exchange comes from the member, and download()
  // is entered again through its readable notification.
  if (!exchange_.notify_can_read(basic_request::done_callback(this, &client::download))) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
  }
}

void client::response_complete() {
  // A followed redirect or an answered challenge has sent the request again: it is still running,
  // and posting now would report it too early.
  if (follow_up()) return;
  if (state_ != done) {
    // Body and sink are released before the completion is posted, so a sink is already destroyed
    // when the caller's callback runs.
    leave_busy();
    previous_state_ = state_;
    state_ = done;
  }
  // Posted rather than called directly. The state is done by then, so the callback may start the
  // next request on this client.
  completion_.post();
}

}  // namespace orv::network::http
