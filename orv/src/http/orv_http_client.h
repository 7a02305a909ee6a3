// orv_http_client.h: `orv::network::http::client`, whole HTTP requests: a
// method, URL, headers and an optional body go out; the response head stays
// in the exchange and its body is collected in memory or streamed into the
// caller's sink; one completion message is posted when the request is over.
//
//   client web(comm, options, "Avatar");
//   web.request("GET", "https://h/a.png", {}, {}, {}, [](client& done) {
//     if (done.state() == client::done) use(done.status_code(), done.body());
//   });
//
// One request at a time; the client keeps its exchange, and with it the
// connection, for the next request to the same server. A request that
// starts on a connection kept from the previous one and finds it closed by
// the server is sent again once on a new connection, transparently.
// A body with "Expect: 100-continue" (the default) waits for the interim
// answer; a final answer in its place completes the request unsent.
// Bodies collected in memory stop at the options' `max_memory_body_bytes`
// with "GENERIC" 5 (a sink has no such cap: it decides what to keep).
//
// States (format_state()): 0 "Ready" (constructed or reset), 1 "Busy",
// 2 "Done" (the last request completed at the HTTP level, whatever the
// status), 3 "Error" (it failed: add_errors() says why; start() refuses
// until reset()). Leaving state 1 releases the request body, the upload ring
// and the sink.
// Follow-up (orv_http_client_follow_up.cpp): a "401" is answered once per
// challenge with Basic or Digest when credentials are set (settings, then
// the URL's user and password) and the options' `auth_schemes` mask allows
// the scheme for the connection: Basic over plain http only with the mask's
// `basic_over_http` bit. Redirects 301, 302, 303, 307 and 308 are followed
// up to `max_redirects` (0: none); a "303", or a "302" with `get_after_302`,
// turns POST and PUT into a GET without body. A redirect to another scheme,
// host or port drops the credentials and the caller's "Authorization",
// "Proxy-Authorization" and "Cookie" headers; userinfo in "Location" is
// ignored; https-to-http is refused unless `allow_https_to_http_redirect`.
// A redirect that is not followed, and a "401" not answered, completes the
// request with that response (state 2).
//
// Owns: its exchange, the request and response bodies, the sink, the
//   pending completion message (destroyed unrun by reset() and the
//   destructor).
// Thread: loop-bound: the communicator's dispatcher thread.
// Errors: never thrown. start() returns false (nothing posted) when it
//   refuses; every later failure ends in state 3 with the completion posted.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_http_authenticator.h"
#include "orv_http_request.h"
#include "orv_message.h"
#include "orv_serializer.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_uri.h"

namespace orv::network::http {

// The request body: bytes, or a seekable source of `length` bytes.
struct request_body {
  array<u8> bytes;
  auto_ptr<deserializer> source;
  u64 length = 0;
};

// The response body: collected in `bytes` unless a sink takes a "200"
// response's body.
struct response_body {
  array<u8> bytes;
  auto_ptr<serializer> sink;
};

class client : noncopyable {
 public:
  using done_callback = callback<void(client&)>;

  enum state_code : u32 { ready = 0, busy = 1, done = 2, failed = 3 };
  // "Ready", "Busy", "Done", "Error"; "!!!" otherwise.
  static string_const_ref format_state(u32 state) noexcept;

  // The ring the body is sent through.
  static constexpr u32 upload_ring_bytes = 4096;
  // The sink is fed in steps of this size.
  static constexpr i32 sink_step_bytes = 1500;
  // A download step yields to the loop after this much continuous reading
  // and resumes from a fresh message.
  static constexpr i64 read_slice_ms = 50;

  struct authentication {
    // One authentication scheme's answers, kept from the first "401" of a
    // request with credentials until the next start(), reset() or change of
    // credentials; it survives redirects within the same origin.
    class method {
     public:
      virtual ~method() = default;
      // Sets "Authorization" for the next send (nothing before a challenge).
      virtual void apply(header_list& headers, string_const_ref method, string_const_ref target,
                         array_const_ref<u8> body) = 0;
      // The response's challenge; true: send again with credentials.
      virtual bool challenge(const basic_request& exchange) = 0;
      // A response other than "401" arrived.
      virtual void accepted() = 0;
      // Whether the `auth_schemes` mask allows this scheme on a connection.
      virtual bool allowed(u32 auth_schemes, bool secure) const = 0;
    };
  };

  client(communicator2& comm, cookies& store, const client_options& options, string_const_ref prefix);
  client(communicator2& comm, const client_options& options, string_const_ref prefix);
  ~client();

  // Back to state 0 with the new options: the connection is closed, a
  // pending completion is destroyed unrun.
  void reset(const client_options& options);

  // Starts a request (states 0 and 2 only); takes over the headers, both
  // bodies and `done`, which is posted once when the request ends. False:
  // refused, `done` destroyed unposted, state 3.
  bool start(string_const_ref method, string_const_ref url, header_list&& headers, request_body&& body,
             response_body&& response, auto_ptr<orv::message>&& finished);
  bool request(string_const_ref method, string_const_ref url, header_list&& headers, request_body&& body,
               response_body&& response, done_callback done);
  bool post(string_const_ref url, request_body&& body, done_callback done, header_list&& headers = {});

  // Appends the client's errors, then the exchange's.
  void add_errors(error_stack& out) const;
  // Records the error (ignored in state 3) and enters state 3; the caller
  // posts the completion.
  void set_state_error(const error_domain& domain, i32 code, const location& at, string_const_ref note);

  u32 state() const noexcept { return state_; }
  const error_stack& errors() const noexcept { return errors_; }
  basic_request& exchange() noexcept { return exchange_; }
  const basic_request& exchange() const noexcept { return exchange_; }
  // The response's status code and reason texts and headers.
  string_const_ref status_code() const noexcept { return exchange_.response().start_line[1].ref(); }
  string_const_ref reason_phrase() const noexcept { return exchange_.response().start_line[2].ref(); }
  const header_list& response_headers() const noexcept { return exchange_.response().headers; }
  // The collected body (empty when a sink took it).
  const array<u8>& body() const noexcept { return response_.bytes; }
  array<u8> take_body() { return std::move(response_.bytes); }
  // The URL of the last send (after redirects).
  const uri& url() const noexcept { return url_; }
  // Test seam: the cnonce source of the Digest answers (default: the secure
  // generator).
  void set_digest_cnonce_source(auth::digest::authenticator::cnonce_source source) noexcept {
    cnonce_source_ = source;
  }

 private:
  class done_message;

  void send();
  void head_written(basic_request& rq);
  void interim_read(basic_request& rq);
  void upload(basic_request& rq);
  void body_sent(basic_request& rq);
  void head_read(basic_request& rq);
  void download(basic_request& rq);
  void resume_download();
  void response_complete();
  // The redirect and authentication step: true when it sent the request
  // again.
  bool follow_up();
  bool answer_challenge();
  bool follow_redirect();
  // Takes over user and password; a change drops the method.
  void set_credentials(string_const_ref user, string_const_ref password);
  void choose_method();
  // Whether the current URL is https.
  bool secure() const noexcept;
  // Clears the counters, rewinds a kept body, empties the response bytes
  // and sends again on the kept connection.
  void send_again();
  // The options for a new connection: without the caller's credential and
  // cookie headers once a redirect left the first origin.
  client_options connection_options() const;
  // Sets or removes "Authorization" by the method in use and the mask.
  void apply_authentication();
  // The kept connection turned out closed: send again (once in a row).
  bool resend_on_dropped_connection();
  void fail(const error_domain& domain, i32 code, const location& at, string_const_ref note);
  void leave_busy();
  void set_settings(const client_options& options);

  // The options as given (a fresh connection starts from them), and the
  // request settings.
  client_options options_;
  u32 max_redirects_ = 0;
  bool expect_continue_ = true;
  i64 max_body_bytes_ = client_options::default_max_memory_body_bytes;
  callback<void(i64, i64)> upload_progress_;

  basic_request exchange_;
  u32 previous_state_ = ready;
  u32 state_ = ready;
  error_stack errors_;
  string method_;
  uri url_;
  header_list headers_;
  request_body body_;
  // The upload ring.
  array<u8> ring_;
  u32 ring_read_ = 0;
  u32 ring_filled_ = 0;
  u64 total_ = 0;
  u64 sent_ = 0;
  u64 taken_ = 0;
  response_body response_;
  notifier completion_;
  notifier continuation_;
  u32 redirect_count_ = 0;
  u32 redirect_limit_ = 0;
  // Credentials in use (the follow-up step answers challenges with them).
  string user_;
  string password_;
  auto_ptr<authentication::method> method_in_use_;
  auth::digest::authenticator::cnonce_source cnonce_source_ = nullptr;
  bool exchange_stripped_ = false;
};

}  // namespace orv::network::http
