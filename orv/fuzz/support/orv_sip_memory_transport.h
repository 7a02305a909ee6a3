// orv_sip_memory_transport.h: what the SIP transaction layer stands on in
// its fuzz target and its benchmarks: no sockets, no DNS, virtual time.
// - null_dns_transport never answers (every request has an IP literal).
// - memory_transport keeps the last message the layer sent in `last`; once
//   `peer` is set it instead posts each one to the peer transport, which
//   hands it to its own layer as received from this side's `host` and
//   `port`: two layers back to back on one message loop. Every message sent
//   is shown to `on_send` first when it is set.
// - stepped_clock is the loop's clock while it lives; run_for() moves it to
//   each timer deadline in turn, dispatching until idle at each.
// - null_network stands under a transport2 whose channels are fed directly.
// Thread: the loop thread. Destroy a transport's layer before the loop runs
// again; a transport's destruction cancels its pending deliveries.
#pragma once

#include <deque>
#include <utility>

#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_abstract_transport.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_sip_tree.h"

namespace orv::network::sip::memory {

class null_dns_transport final : public dns::transport {
 public:
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  void start(auto_ptr<dns::transaction>&&, completion&&) override {}
  void tick_now() override {}

 private:
  shared_ptr<orv::message::dispatcher> none_;
};

// The network beneath a transport2 whose channels are only fed: no
// sockets, no routes, always wanting to communicate.
class null_network final : public sip_network {
 public:
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  bool is_communication_desired() const override { return true; }
  address local_address_for(const address&) override { return address(); }
  low_latency::datagram_socket open_datagram(const address&) override { return {}; }
  nat64_detector& nat64() override { return nat64_; }

 private:
  shared_ptr<orv::message::dispatcher> none_;
  nat64_detector nat64_;
};

class memory_transport final : public layer::abstract_transport {
 public:
  explicit memory_transport(const char* host = "192.0.2.1", const char* port = "5060") : host_(host), port_(port) {}
  ~memory_transport() override { message_loop::cancel_all(this); }

  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  void do_send(auto_ptr<xml::tree>&& message) override {
    if (on_send) on_send(*message);
    if (peer == nullptr) {
      last = std::move(message);
      return;
    }
    const interned_names& n = interned_names::get();
    attribute(message->attributes, n.host).value = host_;
    attribute(message->attributes, n.port).value = port_;
    peer->inbox_.push_back(std::move(message));
    message_loop::post_function(callback<void()>([target = peer] { target->receive(); }), peer);
  }

  memory_transport* peer = nullptr;
  auto_ptr<xml::tree> last;
  callback<void(const xml::tree&)> on_send;

 private:
  void receive() {
    auto_ptr<xml::tree> message = std::move(inbox_.front());
    inbox_.pop_front();
    if (message->name == interned_names::get().request) {
      if (request_received) request_received(std::move(message));
    } else if (response_received) {
      response_received(std::move(message));
    }
  }

  stable_string host_;
  stable_string port_;
  std::deque<auto_ptr<xml::tree>> inbox_;
  shared_ptr<orv::message::dispatcher> none_;
};

class stepped_clock final : public message_loop::clock {
 public:
  static constexpr i64 kNanosecondsPerMillisecond = 1000000;

  stepped_clock() { message_loop::set_clock(this); }
  ~stepped_clock() override { message_loop::set_clock(nullptr); }
  stepped_clock(const stepped_clock&) = delete;
  stepped_clock& operator=(const stepped_clock&) = delete;

  i64 now_ns() override { return now_; }

  static void drain() {
    while (message_loop::dispatch_one()) {
    }
  }
  void run_for(i64 ms) {
    drain();
    const i64 end = now_ + ms * kNanosecondsPerMillisecond;
    i64 due = 0;
    while (message_loop::next_deadline(due) && due <= end) {
      // A millisecond past the deadline, so the timer is surely due.
      now_ += ((due - now_) / kNanosecondsPerMillisecond + 1) * kNanosecondsPerMillisecond;
      message_loop::clock_moved();
      drain();
    }
    if (end > now_) now_ = end;
    message_loop::clock_moved();
    drain();
  }

 private:
  i64 now_ = 1000000000000;
};

}  // namespace orv::network::sip::memory
