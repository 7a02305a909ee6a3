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
// Redirects and authentication answers belong to the follow-up step
// (follow_up()), which today completes every response as it stands.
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
  // again. None is built yet: every response completes as it stands.
  bool follow_up() { return false; }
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
};

}  // namespace orv::network::http
