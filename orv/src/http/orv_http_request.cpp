// orv_http_request.cpp: the request side of `orv::network::http::basic_request`:
// construction, connecting, the request head, body writes, the time-out and
// error recording; see orv_http_request.h.
#include "orv_http_request.h"

#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_incident.h"

namespace orv::network::http {

namespace {

// In send_queue() and writable() a socket state that is neither of these two counts as a failure.
constexpr u32 kSocketConnected = transfer_source::socket_connected;
constexpr u32 kSocketFinishedByPeer = transfer_source::socket_closed_by_peer;

bool equals_nocase(string_const_ref a, string_const_ref b) noexcept {
  return string::equals_nocase(a, b);
}

// A whole decimal number 0..65535.
bool parse_port(string_const_ref text, u16& out) {
  // Five digits at most keep the sum far from u32 overflow: "70000" gets past this test and is
  // refused by the range test below, while "00080" gives 80. `out` is written on success only.
  if (text.empty() || text.size() > 5) return false;
  u32 value = 0;
  for (char c : text) {
    if (!ascii::is_digit(c)) return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<u16>(value);
  return true;
}

}  // namespace

// The copy of the text is for logs; the request itself is built from the unmasked parts.
string masked_url(const uri& url) {
  string out;
  uri::format_masked_append(out, uri::parts_view(url));
  return out;
}

// Stops at the first offence, so `refusal` names one problem and is left alone on success. The
// target is expected with its spaces already encoded, since a raw space would pass here and split
// the request line.
bool check_request_head(string_const_ref method, string_const_ref target, const header_list& headers,
                        string& refusal) {
  if (!is_token(method)) {
    refusal = "Invalid method.";
    return false;
  }
  for (char c : target) {
    // Plain char may be signed; without the cast a byte such as 0x80 would be negative and be
    // refused as a control byte. Bytes from 0x80 up pass.
    const u8 byte = static_cast<u8>(c);
    if (byte < 0x20 || byte == 0x7f) {
      refusal = "Invalid request target.";
      return false;
    }
  }
  for (const header& each : headers) {
    if (!is_token(each.name.ref())) {
      refusal = "Invalid header name.";
      return false;
    }
    // CR and LF would end the field (header injection); NUL is refused by
    // RFC 9110 section 5.5 outright.
    for (char c : each.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        refusal = "Invalid header value.";
        return false;
      }
    }
  }
  return true;
}

// Only spaces change, so an escape already present is not encoded twice: "/a b" and "/a%20b" both
// come out as "/a%20b".
string& append_encoded_target(string& out, string_const_ref target) {
  for (char c : target) {
    if (c == ' ') {
      out.append("%20");
    } else {
      out.append(string_const_ref(&c, 1));
    }
  }
  return out;
}

string_const_ref basic_request::format_state(u32 state) noexcept {
  switch (state) {
    case not_connected: return "Not Connected";
    case connecting: return "Connecting";
    case connected: return "Connected";
    case disconnected: return "Disconnected";
    case failed: return "Error";
    default: return "!!!";
  }
}

void basic_request::notify_msg::handle() {
  done_callback call = std::move(done_);
  if (call) call(owner_);
}

// ---------------------------------------------------------------------------
// Time-out scheduler

void basic_request::timeout_scheduler::arm(callback<void()> expired, u32 delay_ms) {
  // A pending expiry is dropped first, so arming again restarts the full delay and at most one
  // expiry is outstanding.
  notifier_.cancel();
  expired_ = std::move(expired);
  armed_ = true;
  notifier_.post_after(make_fun_message(ORV_HERE, callback<void()>(this, &timeout_scheduler::fire)), delay_ms);
}

void basic_request::timeout_scheduler::cancel() {
  armed_ = false;
  notifier_.cancel();
  expired_ = {};
}

void basic_request::timeout_scheduler::fire() {
  if (auto log = incident::debug(ORV_HERE, name_.ref())) {
    log.append_message("orv::network::http::basic_request::timeout_scheduler::timeout\nReporting request timeout.");
  }
  // The scheduler is put back to its idle state before the call, so that the callback may arm it
  // again without that new expiry being wiped afterwards.
  armed_ = false;
  callback<void()> call = std::move(expired_);
  expired_ = {};
  if (call) call();
}

// ---------------------------------------------------------------------------
// Life

basic_request::basic_request(communicator2& comm, cookies& store, const client_options& options,
                             string_const_ref prefix)
    : basic_request(comm, options, prefix) {
  cookies_ = &store;
}

// Without a cookie store no Cookie header is added; the other constructor delegates here and sets
// the store afterwards. log_name_ is declared before timeout_ in the class, so its text exists
// when timeout_ copies the name; keep that order.
basic_request::basic_request(communicator2& comm, const client_options& options, string_const_ref prefix)
    : comm_(comm),
      cookies_(nullptr),
      log_name_(format("%{}Http[%{}]", prefix, static_cast<u64>(reinterpret_cast<std::uintptr_t>(this)))),
      options_(options),
      write_side_(comm.dispatcher()),
      read_side_(comm.dispatcher()),
      timeout_(comm.dispatcher(), log_name_.ref()) {
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    log.append_message("orv::network::http::basic_request::basic_request");
  }
}

basic_request::~basic_request() {
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    log.append_message("orv::network::http::basic_request::~basic_request");
  }
  // The timer and both sides hold references to this object, so they are cancelled before it goes
  // away. The decoder reads through source_ and therefore goes before the socket is closed.
  timeout_.cancel();
  write_side_.cancel();
  read_side_.cancel();
  decoder_.reset();
  close_socket();
}

// May be called repeatedly: the id becomes -1 after closing, and a negative id means there is
// nothing to close. Read-ahead bytes belong to the old connection and are dropped in either case.
void basic_request::close_socket() {
  source_.clear();
  if (socket_id_ < 0) return;
  comm_.close_socket(socket_id_);
  socket_id_ = -1;
}

// The cookie store, the log name and the options given to set_socket_options() survive a reset.
void basic_request::reset(const client_options& options) {
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    log.append_message("orv::network::http::basic_request::reset");
  }
  decoder_.reset();
  close_socket();
  options_ = options;
  errors_ = error_stack();
  url_ = uri();
  request_ = request_record();
  write_queue_.clear();
  queue_sent_ = 0;
  parser_.reset();
  received_ = 0;
  write_side_.cancel();
  read_side_.cancel();
  timeout_.cancel();
  // Assigned directly because set_state() would only repeat the decoder and socket clean-up done
  // above.
  state_ = not_connected;
}

void basic_request::arm(notifier& side, done_callback&& done) {
  side.set_pending(make_auto<notify_msg>(*this, std::move(done)));
}

// A refusal is itself an error: it moves the whole exchange to the failed state, even when an
// earlier step was still running. In the failed state nothing more is recorded and the result is
// just false.
bool basic_request::arm_side(notifier& side, bool state_allows, done_callback&& done, const location& at) {
  if (!state_allows) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, at, "Bad state.");
    return false;
  }
  if (side.has_pending()) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, at, "Callback already armed.");
    return false;
  }
  arm(side, std::move(done));
  return true;
}

void basic_request::set_state(u32 next) {
  if (next == state_) return;
  state_ = next;
  // Going back to not_connected is what drops a connection when the next request is for another
  // server.
  if (next == not_connected) {
    decoder_.reset();
    close_socket();
  }
  // Relies on the numeric order of the states: connected, disconnected and failed all end the wait
  // for a connection.
  if (next >= connected) timeout_.cancel();
}

// The first failure wins, so later consequences of it do not add entries. The decoder's and the
// socket's own errors are collected while both still exist; the socket stays open until it is
// closed elsewhere. Posting the armed callback is left to the caller.
void basic_request::set_state_error(const error_domain& domain, i32 code, const location& at, string_const_ref note) {
  if (state_ == failed) return;
  errors_.add(domain, code, at, note);
  if (decoder_) decoder_->collect_errors(errors_);
  if (socket_id_ >= 0) comm_.errors(socket_id_, errors_);
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    string text;
    // Logged before state_ changes, so the entry shows the state in which the failure happened.
    log.append_message("orv::network::http::basic_request::set_state_error")
        .set_attribute("State", format_state(state_))
        .set_string_attribute("Uri", masked_url(url_))
        .set_string_attribute("Error", errors_.format(text));
  }
  state_ = failed;
  timeout_.cancel();
}

// A time-out of 0 means no limit: the timer is not armed.
void basic_request::arm_timeout() {
  if (options_.timeout_ms != 0) timeout_.arm(callback<void()>(this, &basic_request::timed_out), options_.timeout_ms);
}

// The failure is reported to the side that is waiting. The write side is looked at first, because
// connecting and sending the head are waited for there.
void basic_request::timed_out() {
  set_state_error(error::domain(), error::request_timed_out, ORV_HERE, {});
  if (write_side_.has_pending()) {
    post_write_side();
  } else {
    post_read_side();
  }
}

// ---------------------------------------------------------------------------
// Starting a request

bool basic_request::write_header(string_const_ref method, string_const_ref url, const header_list& extra,
                                 done_callback done) {
  uri parts;
  if (!uri::parse(parts, url)) {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, url);
    return false;
  }
  return write_header(method, parts, extra, std::move(done));
}

// Runs in three stages: arm `done` and complete the URL, decide whether the open connection can
// serve it, then either write the head at once or connect and let on_connected() write it. True
// means that the outcome arrives through `done`.
bool basic_request::write_header(string_const_ref method, const uri& url, const header_list& extra,
                                 done_callback done) {
  if (!arm_side(write_side_, state_ == not_connected || state_ == connected, std::move(done), ORV_HERE)) return false;
  // From here on a refusal leaves `done` armed until reset() discards it.
  if (url.host.empty()) {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, "Missing host part.");
    return false;
  }
  uri parts = url;
  if (parts.scheme.empty()) parts.scheme = "http";
  if (equals_nocase(parts.scheme.ref(), "http")) {
    if (parts.port.empty()) parts.port = "80";
  } else if (equals_nocase(parts.scheme.ref(), "https")) {
    if (parts.port.empty()) parts.port = "443";
  } else {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, "Unsupported scheme.");
    return false;
  }
  if (parts.path.empty()) parts.path = "/";

  if (state_ == connected) {
    // Compares with url_ of the previous request, so this must come before url_ is overwritten.
    // Through a proxy the connection leads to the proxy, whatever the target host, so the scheme
    // alone decides; connect() empties proxy_host for https, so there host and port are compared
    // as well.
    const bool same_server = equals_nocase(parts.scheme.ref(), url_.scheme.ref()) &&
                             (!options_.proxy_host.empty() || (equals_nocase(parts.host.ref(), url_.host.ref()) &&
                                                               parts.port.ref() == url_.port.ref()));
    if (!same_server) set_state(not_connected);
  }

  request_.method = method;
  request_.headers = options_.headers;
  // The caller's headers override the configured ones of the same name. Accept-Encoding, when
  // compression is accepted, is set after both and so overrides either.
  merge_headers(request_.headers, extra);
  url_ = std::move(parts);
  if (options_.accept_compression != 0) set_header(request_.headers, "Accept-Encoding", "gzip, deflate");

  if (state_ != not_connected) {
    set_host_header();
    request_.host = url_.host;
    request_.path = url_.path;
    set_cookie_header();
    string refusal;
    if (!compute_targets(refusal)) {
      // False promises that `done` will not run, so it is taken back before returning.
      write_side_.cancel();
      set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, refusal.ref());
      return false;
    }
    write_head();
    return true;
  }

  if (options_.use_system_proxy != 0) {
    // This system's communicators know no system proxy: the configured one
    // (if complete) stays.
  } else {
    options_.proxy_host.resize(0);
    options_.proxy_port = 0;
  }
  if (!connect()) {
    write_side_.cancel();
    return false;
  }
  // Covers the connection phase, including a second, direct attempt after a failed proxy;
  // set_state() cancels it once connected.
  arm_timeout();
  return true;
}

bool basic_request::compute_targets(string& refusal) {
  const bool via_proxy = !options_.proxy_host.empty() && !equals_nocase(url_.scheme.ref(), "https");
  string target;
  if (via_proxy) {
    target.append(url_.scheme.ref()).append("://").append(url_.host.ref()).append(":").append(url_.port.ref());
  }
  append_encoded_target(target, url_.path.ref());
  if (!url_.query.empty()) append_encoded_target(target.append("?"), url_.query.ref());
  if (!check_request_head(request_.method.ref(), target.ref(), request_.headers, refusal)) return false;
  request_.target = std::move(target);
  request_.logged_target.resize(0);
  if (via_proxy) {
    request_.logged_target = masked_url(url_);
  } else {
    // Only path and query are filled in, so the logged form has the same shape as the target sent,
    // with secret query values masked.
    uri::part_views path_only;
    const string& path = url_.path;
    path_only.path = path.ref();
    path_only.query = url_.query.ref();
    uri::format_masked_append(request_.logged_target, path_only);
  }
  return true;
}

// The port is left out only when it is the scheme's own: https on 443 gives "h", https on 80 gives
// "h:80". A Host header supplied by the caller is replaced.
void basic_request::set_host_header() {
  string value(url_.host.ref());
  const bool default_port = (equals_nocase(url_.scheme.ref(), "http") && url_.port.ref() == "80") ||
                            (equals_nocase(url_.scheme.ref(), "https") && url_.port.ref() == "443");
  if (!default_port) value.append(":").append(url_.port.ref());
  set_header(request_.headers, "Host", value.ref());
}

void basic_request::set_cookie_header() {
  if (cookies_ == nullptr) return;
  const connection_security over =
      equals_nocase(url_.scheme.ref(), "https") ? connection_security::tls : connection_security::plain;
  string value;
  cookies_->cookie_header(request_.host.ref(), request_.path.ref(), over, value);
  // With no matching cookie, a Cookie header supplied by the caller or the options stays as it is.
  if (!value.empty()) set_header(request_.headers, "Cookie", value.ref());
}

// On false the error is recorded but the armed callback is untouched, as the two callers differ:
// write_header() cancels it and returns false, while on_connected() must post it because
// write_header() has already returned true.
bool basic_request::connect() {
  request_.host = url_.host;
  request_.path = url_.path;
  request_.scheme = url_.scheme;
  const bool over_tls = equals_nocase(url_.scheme.ref(), "https");
  // HTTPS never goes through the HTTP proxy (no CONNECT tunnel here).
  if (over_tls) {
    options_.proxy_host.resize(0);
    options_.proxy_port = 0;
  }
  if (!options_.proxy_host.empty()) {
    request_.connect_host = options_.proxy_host;
    request_.connect_port = format("%{}", options_.proxy_port);
  } else {
    request_.connect_host = url_.host;
    request_.connect_port = url_.port;
  }
  string refusal;
  // Computed on each attempt, because the form of the target depends on whether a proxy is still
  // set.
  if (!compute_targets(refusal)) {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, refusal.ref());
    return false;
  }
  set_host_header();
  set_cookie_header();

  stream_socket_options socket_options = socket_options_;
  socket_options.security = over_tls ? stream_socket_options::security_tls : stream_socket_options::security_plain;
  close_socket();
  socket_id_ = comm_.create_socket(socket_options);
  if (socket_id_ < 0) {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.create_socket()");
    return false;
  }
  comm_.set_local_address(socket_id_, options_.local_address);
  if (options_.traffic_callback) comm_.set_traffic_callback(socket_id_, options_.traffic_callback);
  u16 port = 0;
  if (!parse_port(request_.connect_port.ref(), port)) {
    set_state_error(error::domain(), error::ill_formed_url, ORV_HERE, "Invalid port number.");
    return false;
  }
  address remote = address::parse(request_.connect_host.ref(), port);
  remote.port = port;
  if (!comm_.connect(socket_id_, remote, callback<void(int)>(this, &basic_request::on_connected))) {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.connect()");
    return false;
  }
  // On the direct attempt after a failed proxy the state is already connecting.
  if (state_ != connecting) set_state(connecting);
  if (options_.callbacks.connecting_callback) options_.callbacks.connecting_callback(request_.connect_host, port);
  return true;
}

void basic_request::on_connected(int id) {
  // A late notice from a socket that was since replaced or closed carries another id and is
  // ignored.
  if (state_ != connecting || id != socket_id_) return;
  if (comm_.get_socket_state(socket_id_) == kSocketConnected) {
    set_state(connected);
    write_head();
    return;
  }
  if (!options_.proxy_host.empty() && options_.direct_if_proxy_fails != 0) {
    // Emptying the proxy host makes connect() go to the server itself and also rules out a second
    // fallback, so there is at most one retry.
    close_socket();
    options_.proxy_host.resize(0);
    options_.proxy_port = 0;
    if (!connect()) post_write_side();
    return;
  }
  set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
  post_write_side();
}

// ---------------------------------------------------------------------------
// The head

void basic_request::write_head() {
  // The logged head is built separately, from the masked target and masked header values; the
  // bytes queued below carry the real ones.
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    string text;
    text.append(request_.method.ref()).append(" ").append(request_.logged_target.ref()).append(" HTTP/1.1\r\n");
    write_headers_for_log(request_.headers, text, "\r\n");
    text.append("\r\n");
    log.append_message("orv::network::http::basic_request::write_header\nSending HTTP request header.")
        .set_string_attribute("Message", text);
  }
  string head;
  head.append(request_.method.ref()).append(" ").append(request_.target.ref()).append(" HTTP/1.1\r\n");
  write_headers(request_.headers, head, "\r\n");
  head.append("\r\n");
  write_queue_.clear();
  write_queue_.append(reinterpret_cast<const u8*>(head.data()), head.size());
  queue_sent_ = 0;
  if (options_.callbacks.upload_progress) options_.callbacks.upload_progress(0, -1);
  send_queue();
}

// The connection may have been closed or have failed between the request for this notice and its
// arrival; the queue is then no longer valid for it.
void basic_request::send_queue_ready(int id) {
  if (id != socket_id_ || state_ != connected) return;
  send_queue();
}

// Writes until the queue is empty or the socket takes no more, then waits for send_queue_ready()
// to continue from queue_sent_. Each way out except that wait posts the write side, so the owner
// hears exactly once about the head.
void basic_request::send_queue() {
  const u32 socket_state = comm_.get_socket_state(socket_id_);
  if (socket_state != kSocketConnected) {
    write_queue_.clear();
    queue_sent_ = 0;
    // A close by the peer is a state of its own and records no error; the owner learns of it from
    // state().
    if (socket_state == kSocketFinishedByPeer) {
      set_state(disconnected);
    } else {
      set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
    }
    post_write_side();
    return;
  }
  while (queue_sent_ < write_queue_.size()) {
    // With 300 bytes queued and 100 taken by the first write, the next one offers the remaining
    // 200 from offset 100.
    const i32 written = comm_.write(
        socket_id_, array_const_ref<u8>(write_queue_.data() + queue_sent_, write_queue_.size() - queue_sent_));
    if (written < 0) {
      write_queue_.clear();
      queue_sent_ = 0;
      set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.write()");
      post_write_side();
      return;
    }
    if (written == 0) {
      if (!comm_.notify_can_write(socket_id_, callback<void(int)>(this, &basic_request::send_queue_ready))) {
        write_queue_.clear();
        queue_sent_ = 0;
        set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE,
                        "_comm.want_write()");
        post_write_side();
        return;
      }
      // A timer that is already running is not restarted, and progress below cancels it, so the
      // limit applies to a stretch without any byte written, not to the whole head.
      if (!timeout_.is_armed()) arm_timeout();
      return;
    }
    queue_sent_ += written;
    timeout_.cancel();
  }
  if (auto log = incident::debug(ORV_HERE, log_name_.ref())) {
    log.append_message("orv::network::http::basic_request::do_write_header\nHTTP request header sent.");
  }
  write_queue_.clear();
  queue_sent_ = 0;
  post_write_side();
}

// ---------------------------------------------------------------------------
// The body

i32 basic_request::write_body(array_const_ref<u8> bytes) {
  if (state_ != connected) {
    set_state_error(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, "Bad state.");
    return -1;
  }
  const i32 written = comm_.write(socket_id_, bytes);
  if (written < 0) {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, "_comm.write()");
  } else if (written > 0 && timeout_.is_armed()) {
    // Progress restarts a running time-out but does not start one; notify_can_write() does that.
    arm_timeout();
  }
  return written;
}

bool basic_request::notify_can_write(done_callback done) {
  if (!arm_side(write_side_, state_ == connected, std::move(done), ORV_HERE)) return false;
  if (!comm_.notify_can_write(socket_id_, callback<void(int)>(this, &basic_request::writable))) {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE,
                    "_comm.notify_can_write()");
    // The result false already tells the caller, so `done` is discarded and not run as well.
    write_side_.cancel();
    return false;
  }
  arm_timeout();
  return true;
}

// `done` runs for every outcome, also when the peer closed or the socket failed, so the owner has
// to check state() before writing.
void basic_request::writable(int id) {
  if (id != socket_id_ || state_ != connected) return;
  const u32 socket_state = comm_.get_socket_state(socket_id_);
  if (socket_state == kSocketConnected) {
    // The state does not change here, so the timer is stopped by hand; the other two branches stop
    // it through the state change.
    timeout_.cancel();
  } else if (socket_state == kSocketFinishedByPeer) {
    set_state(disconnected);
  } else {
    set_state_error(generic_error::domain(), generic_error::subcomponent_failure, ORV_HERE, {});
  }
  post_write_side();
}

// Does not wait for the socket: it only gives the owner a fresh turn of the dispatcher, with no
// time-out armed.
bool basic_request::notify_written(done_callback done) {
  if (!arm_side(write_side_, state_ == connected, std::move(done), ORV_HERE)) return false;
  post_write_side();
  return true;
}

}  // namespace orv::network::http
