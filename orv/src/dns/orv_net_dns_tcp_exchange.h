// orv_net_dns_tcp_exchange.h: one DNS query over TCP (RFC 1035 section
// 4.2.2, RFC 7766): connect to the server, write the query behind its 16-bit
// length, read the answer behind its own length, close.
//
// The DNS transport uses it when a UDP answer came back truncated. The
// outcome reaches the completion callback exactly once, from a posted
// message, never from inside the constructor: true with the answer's bytes
// (without the length), or false when the connection failed, closed early
// or broke. Destroying the exchange cancels it; the callback then never runs.
// Owns: its stream socket and subscription.
// Thread: loop-bound (the thread of the dispatcher it was given).
// Errors: reported through the callback only; nothing throws after the
//   constructor.
#pragma once

#include "orv_array.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_simple_flags_changed.h"

namespace orv::network::dns {

class tcp_exchange : noncopyable {
 public:
  using completion = callback<void(bool, array<u8>&&)>;

  tcp_exchange(low_latency::communicator& sockets, const address& server, array_const_ref<u8> query,
               const shared_ptr<orv::message::dispatcher>& dispatcher, string_const_ref group, completion done);
  ~tcp_exchange();

 private:
  void on_flags();
  void finish(bool ok);
  void deliver();

  low_latency::stream_socket socket_;
  low_latency::simple_flags_changed::subscription subscription_;
  array<u8> outgoing_;
  i32 written_ = 0;
  array<u8> incoming_;
  completion done_;
  notifier notifier_;
  bool finished_ = false;
  bool ok_ = false;
};

}  // namespace orv::network::dns
