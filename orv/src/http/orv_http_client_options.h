// orv_http_client_options.h: the options record that configures every HTTP
// exchange, and the "HTTP" error domain.
//
// `client_options` has two groups. The connection group is copied into each
// request exchange and governs the proxy, headers, callbacks, time-out and
// body caps of each exchange; the request group is read only by the client
// and governs redirects, credentials and the "Expect" handshake. Callers
// start from `client_options::with_request_defaults()` (or the default
// constructor, which leaves the request group at the same defaults) and
// change what they care about.
// The socket options of the connection (plain TCP or TLS, TLS settings)
// belong to the sockets layer and are held by the exchange.
//
// Error domain "HTTP" (`http::error::domain()`): 0 "Protocol Violation",
// 1 "Ill-Formed URL", 2 "Unsupported Transfer Encoding", 3 "Request Timed
// Out", any other "!!!". Besides it the HTTP code reports "GENERIC" 1 (the
// request head cannot be queued), 2 (a call in the wrong state: "Bad
// state.", "Callback already armed."), 3 (a socket, decoder, data source or
// sink call failed; the message names the call, "_comm.write()") and 5 (a
// compressed body contradicts its framing, or a body exceeds its cap).
// Owns: its strings, arrays and callbacks; the password is wiped when the
//   record is released (as all `orv::string` storage is).
// Thread: thread-compatible value.
#pragma once

#include "orv_array.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_http_header_list.h"
#include "orv_net_address.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http {

struct error {
  enum code : i32 {
    protocol_violation = 0,
    ill_formed_url = 1,
    unsupported_transfer_encoding = 2,
    request_timed_out = 3,
  };

  using _domain = data_error_domain;
  static const error_domain& domain() noexcept;
};

// The three progress and connection callbacks, made and destroyed as one.
struct request_callbacks {
  // A connection attempt started, to this host and port (the proxy's when a
  // proxy is used).
  callback<void(const string& host, u16 port)> connecting_callback;
  // (0, -1) when a request head was queued; then body bytes sent and the
  // body length.
  callback<void(i64 sent, i64 total)> upload_progress;
  // Decoded body bytes received and the length the decoder announces (-1
  // when none).
  callback<void(i64 received, i64 total)> download_progress;
};

// User credentials for HTTP authentication.
struct client_credentials {
  static constexpr u32 basic_over_http = 1;
  static constexpr u32 basic_over_https = 2;
  static constexpr u32 digest = 4;
  static constexpr u32 default_schemes = basic_over_https | digest;

  u32 auth_schemes = default_schemes;
  string user;
  string password;

  // auth_schemes back to the default, user and password emptied.
  void reset();
};

struct client_options {
  static constexpr u32 default_timeout_ms = 30000;
  // Largest body the client keeps in memory, and largest decoded
  // (decompressed) body any exchange accepts; past either the exchange fails
  // (GENERIC 5), so a small compressed "bomb" cannot exhaust memory or disk.
  static constexpr i64 default_max_memory_body_bytes = i64{64} << 20;
  static constexpr i64 default_max_decoded_body_bytes = i64{1} << 30;

  // --- Connection group (kept by each exchange) ---
  address local_address;  // empty: any
  string proxy_host;      // empty: no proxy
  u16 proxy_port = 0;
  u8 use_system_proxy = 1;       // ask for the system's proxy when none is set
  u8 direct_if_proxy_fails = 0;  // a failed proxy connect goes direct once
  header_list headers;           // sent first, in order, with every request
  callback<void(int, int)> traffic_callback;  // installed on every socket
  request_callbacks callbacks;
  u32 timeout_ms = default_timeout_ms;  // longest pause without progress; 0: none
  u32 accept_compression = 1;           // "Accept-Encoding: gzip, deflate"
  i64 max_memory_body_bytes = default_max_memory_body_bytes;    // <= 0: no cap
  i64 max_decoded_body_bytes = default_max_decoded_body_bytes;  // <= 0: no cap

  // --- Request group (read by the client only) ---
  u32 max_redirects = 0;   // 0: a redirect is the final response
  u8 get_after_302 = 1;    // a 302 to POST or PUT is followed with GET
  // A redirect from https to plain http is followed (0: it completes the
  // request as the final response).
  u8 allow_https_to_http_redirect = 0;
  client_credentials credentials;
  u8 expect_continue = 1;  // "Expect: 100-continue" before a body

  // Both groups at their defaults (the form callers that create clients
  // start from).
  static client_options with_request_defaults() { return client_options{}; }
  // Puts the request group back to its defaults.
  void reset_request_group();
};

}  // namespace orv::network::http
