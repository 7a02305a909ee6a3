// orv_net_socks4_socket.h: `orv::network::socks4_socket`, the decorator that
// reaches a destination through a SOCKS proxy: version 4 for a destination
// given by IPv4 address, the 4A extension for one given only by host name
// (the proxy resolves it). The communicator puts it directly around a new
// TCP adapter, below any buffering or TLS.
//
// connect() resolves the proxy's host name (an A query through the query
// function) when the proxy address has no IPv4 address, connects the wrapped
// socket to the proxy, sends one CONNECT request and waits for the 8-byte
// reply; "request granted" (00 5A) makes the socket connected, and from then
// on reads and writes pass through unchanged.
//
// States (orv_net_socket.h), each change after create() announced by
// posting the state message (callback and tag given to create()):
//   create             0 -> 1 (not announced)
//   connect            1 -> 2 (proxy name lookup) -> 3, or 1 -> 3
//   reply granted      3 -> 4
//   wrapped socket     4 -> 5 or 6 as the wrapped socket goes there
//   failures           -> 7 (final): an operation in the wrong state
//                      (GENERIC 2 "Bad state"), a destination with neither
//                      IPv4 address nor name (ORV-SOCKET 0 "Unspecified IPv4
//                      address"), the proxy name unknown (ORV-SOCKET 6, the
//                      name), no query possible (GENERIC 3
//                      "_comm.dns_query_a()"), the request not taken whole
//                      (GENERIC 3 "_s->write()"), the wrapped socket failed
//                      (GENERIC 3), a refusal or a reply cut short
//                      (ORV-SOCKET 4 "Cannot Connect"). The proxy's refusal
//                      codes (91 rejected, 92 and 93 identd failures) are
//                      not told apart.
// Owns: the wrapped socket, the proxy name query in flight (destruction
//   cancels it) and its posted state messages.
// Thread: loop-bound (the wrapped socket's dispatcher).
// Errors: reported through state 7 and errors() (the decorator's last error,
//   then the wrapped socket's), never thrown.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_net_socket.h"
#include "orv_string.h"

namespace orv::network {

class socks4_socket final : public socket {
 public:
  using a_answer = callback<void(auto_ptr<dns::request>, auto_ptr<array<dns::a::record>>)>;
  // Starts an A query (the communicator's); no handle: it cannot start.
  // Releasing the handle cancels the query.
  using a_query = callback<auto_ptr<handle>(auto_ptr<dns::request>, a_answer)>;

  static constexpr u8 kVersion = 4;
  static constexpr u8 kConnectCommand = 1;
  static constexpr u8 kGranted = 90;
  static constexpr i32 kReplyBytes = 8;

  // Takes the wrapped socket over. `proxy` holds the proxy's IPv4 address
  // or its host name, and its port; `user_id` goes into every request.
  socks4_socket(a_query query_a, auto_ptr<socket>&& wrapped, const address& proxy, string_const_ref user_id);
  ~socks4_socket() override;

  // The request bytes for `destination` (SOCKS4A when it has no IPv4
  // address).
  static array<u8> connect_request(const address& destination, string_const_ref user_id);

  [[nodiscard]] create_result::type create(callback<void(int)> state_changed, i32 tag) override;
  void set_connect_parameters(const address& local) override;
  void connect(const address& destination) override;
  void finish_write() override;
  void notify_can_write(callback<void(int)> ready) override;
  [[nodiscard]] i32 write(array_const_ref<u8> bytes) override;
  void notify_can_read(callback<void(int)> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  shared_ptr<message::dispatcher> dispatcher() override;
  u32 state() override { return state_; }
  void errors(error_stack& out) override;
  i32 flags() override;
  [[nodiscard]] bool get_local_host(address& local) override;
  void set_traffic_callback(callback<void(int, int)> traffic) override;

 private:
  // Moves to `next` and posts the state message; false from state 7.
  bool set_state(u32 next);
  // Records the error and moves to state 7.
  void fail(const error_domain& domain, i32 code, string_const_ref note);
  // Unless in state 7: GENERIC 2 "Bad state".
  void bad_state();
  void connect_to_proxy();
  void proxy_resolved(auto_ptr<dns::request> asked, auto_ptr<array<dns::a::record>> answer);
  void wrapped_state_changed(int tag);
  void send_request();
  void read_reply(int tag = 0);

  a_query query_a_;
  auto_ptr<handle> query_;
  u32 state_ = 0;
  error_stack::entry last_error_;
  auto_ptr<socket> wrapped_;
  address proxy_;
  string user_id_;
  callback<void(int)> state_changed_;
  auto_ptr<notify_msg> state_message_;
  notifier state_notifier_;
  address destination_;
  array<u8> reply_;
};

}  // namespace orv::network
