// orv_http_request.h: `orv::network::http::basic_request`, one HTTP/1.1
// exchange at a time over one TCP or TLS connection it opens through the
// communicator, kept open for the next request to the same server.
//
//   basic_request rq(comm, options, "Xsi");
//   rq.write_header("GET", "https://h/x", {}, done);  // done: head written
//   ... done(rq): rq.state() == connected -> rq.read_header(got_head)
//   ... got_head(rq): rq.response() holds the head; loop rq.read_body(buf)
//       until it returns 0 and rq.body_complete(), arming
//       rq.notify_can_read(more) whenever it returns 0 before that.
//
// Each step ends in a one-shot callback (write side or read side), always
// posted, never called from inside the call that armed it. After it the
// owner looks at state() and errors().
//
// States (format_state()):
//   0 "Not Connected"  construction, reset(), a request to another server
//   1 "Connecting"     write_header() started a connection
//   2 "Connected"      the socket connected; also between requests
//   3 "Disconnected"   the peer closed (socket state 6) while writing or
//                      reading; final for this connection
//   4 "Error"          set_state_error(); final until reset()
// Requests start only in states 0 and 2.
//
// The request writer refuses, with "HTTP" 1, what would change the message
// on the wire (RFC 9112 section 2.2, RFC 9110 section 5.5): a method or
// header name that is not a token, a header value with CR, LF or NUL, and a
// target with control bytes; spaces in the target go out as "%20".
// Certificates: a "https" connection is verified by the communicator (the
// chain up to a trusted anchor and the host name); no verdict means refusal.
// The response head is read in blocks; the bytes past its end wait in the
// exchange and reach the body decoder first.
//
// Owns: its socket id (closed by reset(), a change of server and the
//   destructor), the response parser, the body decoder and the armed
//   callbacks (discarded, not called, by reset() and the destructor).
// Thread: loop-bound: the communicator's dispatcher thread.
// Errors: never thrown; failures are recorded in errors() ("HTTP" and
//   "GENERIC" entries followed by the decoder's and the socket's) and end
//   in state 4, with the armed callback of the side concerned posted.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_http_client_options.h"
#include "orv_http_cookie_store.h"
#include "orv_http_message.h"
#include "orv_http_response_parser.h"
#include "orv_http_transfer_decoder.h"
#include "orv_message.h"
#include "orv_net_communicator2.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_uri.h"

namespace orv::network::http {

// The request head's own checks (RFC 9110 section 5.6.2 tokens, section
// 5.5 field values, RFC 9112 section 3.2 targets): false with a note
// naming what was refused.
bool check_request_head(string_const_ref method, string_const_ref target, const header_list& headers,
                        string& refusal);
// The URL as logs show it (password and secret query values masked).
string masked_url(const uri& url);
// `target` with every space as "%20" (appended).
string& append_encoded_target(string& out, string_const_ref target);

class basic_request : noncopyable {
 public:
  using done_callback = callback<void(basic_request&)>;

  enum state_code : u32 { not_connected = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4 };
  // "Not Connected", "Connecting", "Connected", "Disconnected", "Error";
  // "!!!" otherwise.
  static string_const_ref format_state(u32 state) noexcept;

  // What the request was sent as (the head's own parts).
  struct request_record {
    string host;
    string path;
    string scheme;
    string connect_host;
    string connect_port;
    string method;
    string target;         // as sent
    string logged_target;  // masked, for incidents
    header_list headers;
  };

  // The posted form of an armed callback.
  class notify_msg final : public orv::message {
   public:
    notify_msg(basic_request& owner, done_callback&& done) : owner_(owner), done_(std::move(done)) {}
    void handle() override;

   private:
    basic_request& owner_;
    done_callback done_;
  };

  // The time-out: one delayed message, restarted on progress.
  class timeout_scheduler : noncopyable {
   public:
    timeout_scheduler(const shared_ptr<orv::message::dispatcher>& target, string_const_ref name)
        : name_(name), notifier_(target) {}
    // Cancels a pending expiry and arms a new one after `delay_ms`.
    void arm(callback<void()> expired, u32 delay_ms);
    void cancel();
    bool is_armed() const noexcept { return armed_; }

   private:
    void fire();

    string name_;
    callback<void()> expired_;
    notifier notifier_;
    bool armed_ = false;
  };

  basic_request(communicator2& comm, cookies& store, const client_options& options, string_const_ref prefix);
  basic_request(communicator2& comm, const client_options& options, string_const_ref prefix);
  ~basic_request();

  // Closes the socket, takes the new options, forgets the request, the
  // response and both armed callbacks (never called); state 0.
  void reset(const client_options& options);

  // Starts a request: connects (or reuses the connection to the same
  // scheme, host and port) and writes the head. `done` runs when the head
  // is written or the exchange failed. False (nothing armed, unless the
  // host or scheme was refused: then `done` stays armed until reset()):
  // the error says why.
  bool write_header(string_const_ref method, string_const_ref url, const header_list& extra, done_callback done);
  bool write_header(string_const_ref method, const uri& url, const header_list& extra, done_callback done);
  // Writes body bytes now; the count written (0: try after
  // notify_can_write), negative on failure. Only in state 2.
  [[nodiscard]] i32 write_body(array_const_ref<u8> bytes);
  // `done` runs when the socket can take more bytes.
  bool notify_can_write(done_callback done);
  // `done` runs at once, from a fresh message.
  bool notify_written(done_callback done);

  // Read side (orv_http_request_receive.cpp). `done` runs when the head is
  // read and its decoder chosen, or reading failed.
  bool read_header(done_callback done);
  // `done` runs when decoded body bytes may be read or the body ended.
  bool notify_can_read(done_callback done);
  // Decoded body bytes: the count, 0 when none now or the body ended,
  // negative on failure.
  [[nodiscard]] i32 read_body(array_ref<u8> buffer);
  // True once the decoder has seen the whole body (reports the download
  // progress first).
  bool body_complete();

  // Records the error (ignored in state 4) and enters state 4.
  void set_state_error(const error_domain& domain, i32 code, const location& at, string_const_ref note);

  u32 state() const noexcept { return state_; }
  const error_stack& errors() const noexcept { return errors_; }
  const uri& url() const noexcept { return url_; }
  const request_record& request() const noexcept { return request_; }
  // The response head (valid once head_complete()).
  const message& response() const noexcept { return parser_.response(); }
  bool head_complete() const noexcept { return parser_.head_complete(); }
  u64 received() const noexcept { return received_; }
  i32 socket_id() const noexcept { return socket_id_; }
  const string& log_name() const noexcept { return log_name_; }
  const client_options& options() const noexcept { return options_; }
  communicator2& comm() noexcept { return comm_; }
  // How the next connection's socket is built (TLS settings, a client
  // certificate); the request picks plain or TLS by the scheme.
  void set_socket_options(const stream_socket_options& chosen) { socket_options_ = chosen; }
  const stream_socket_options& socket_options() const noexcept { return socket_options_; }

 private:
  bool connect();
  void on_connected(int id);
  void write_head();
  void send_queue();
  void send_queue_ready(int id);
  void writable(int id);
  void set_host_header();
  void set_cookie_header();
  bool compute_targets(string& refusal);
  void set_state(u32 next);
  void arm_timeout();
  void timed_out();
  void post_write_side() { write_side_.post(); }
  void post_read_side() { read_side_.post(); }
  void arm(notifier& side, done_callback&& done);
  // Arms `done` on the side when the state allows and the side is free;
  // otherwise records "Bad state." or "Callback already armed.".
  bool arm_side(notifier& side, bool state_allows, done_callback&& done, const location& at);
  void close_socket();

  // Read side.
  void read_head_step(int id = 0);
  void interpret_header();
  void choose_decoder();
  void decoder_ready();

  // The decoders' view of the socket, with the bytes read past the end of
  // a response head served first (the head is read in blocks).
  class socket_source final : public transfer_source {
   public:
    explicit socket_source(basic_request& owner);
    [[nodiscard]] i32 read(array_ref<u8> buffer) override;
    // 4 while read-ahead bytes wait, whatever the socket says.
    u32 socket_state() override;
    bool notify_can_read(callback<void()> ready) override;
    void cancel_notify_can_read() override;
    shared_ptr<orv::message::dispatcher> dispatcher() override;
    // Keeps bytes read past a head for the next read().
    void put_back(array_const_ref<u8> bytes);
    void clear();

   private:
    void readable(int id);
    void deliver();

    static constexpr i32 block_read_bytes = 64 * 1024;

    basic_request& owner_;
    array<u8> ahead_;
    i32 ahead_offset_ = 0;
    callback<void()> ready_;
    notifier notifier_;
  };

  communicator2& comm_;
  cookies* cookies_;
  string log_name_;
  client_options options_;
  stream_socket_options socket_options_;
  i32 socket_id_ = -1;
  error_stack errors_;
  uri url_;
  u32 state_ = not_connected;
  request_record request_;
  array<u8> write_queue_;
  i32 queue_sent_ = 0;
  response_parser parser_;
  auto_ptr<transfer_decoder> decoder_;
  u64 received_ = 0;
  socket_source source_{*this};
  notifier write_side_;
  notifier read_side_;
  timeout_scheduler timeout_;
};

}  // namespace orv::network::http
