/*
 * Carries one query and its answer over a stream socket, driven by flag changes. on_flags() first
 * drains outgoing_, then gathers incoming_, and returns whenever the socket would block, to resume
 * at the next change. finish() settles the outcome and posts deliver(), which hands it to the
 * completion.
 */
#include "orv_net_dns_tcp_exchange.h"

#include <utility>

#include "orv_incident.h"
#include "orv_optional.h"

namespace orv::network::dns {

tcp_exchange::tcp_exchange(low_latency::communicator& sockets, const address& server, array_const_ref<u8> query,
                           const shared_ptr<orv::message::dispatcher>& dispatcher, string_const_ref group,
                           completion done)
    : done_(std::move(done)), notifier_(dispatcher) {
  outgoing_.append_uint16_be(static_cast<u16>(query.size()));
  outgoing_.append(query);
  socket_ = sockets.connect_stream(optional<address>(), optional<address>(server), low_latency::stream_options{},
                                   group);
  if (socket_.is_null()) {
    finish(false);
    return;
  }
  // Subscribing comes before the first on_flags() because that call may already finish the
  // exchange, and finish() must find the subscription to drop it.
  subscription_ = low_latency::simple_flags_changed::notify_flags_changed(socket_, dispatcher,
                                                                         callback<void()>(this, &tcp_exchange::on_flags));
  // The first write either goes out or arms the watch for writability.
  on_flags();
}

tcp_exchange::~tcp_exchange() {
  // The watch ends before the buffers are destroyed; as a member declared ahead of them it would
  // otherwise go after them.
  subscription_ = low_latency::simple_flags_changed::subscription();
}

void tcp_exchange::on_flags() {
  if (finished_) return;
  if ((socket_.flags() & low_latency::socket_flag::error) != 0) {
    finish(false);
    return;
  }
  while (written_ < outgoing_.size()) {
    const low_latency::io_result sent = socket_.write(outgoing_.ref().sub(written_));
    if (sent.code == low_latency::stream_io_error::would_block) return;
    if (sent.code != low_latency::stream_io_error::no_error) {
      finish(false);
      return;
    }
    written_ += static_cast<i32>(sent.count);
  }
  u8 buffer[2048];
  for (;;) {
    const low_latency::io_result got = socket_.read(array_ref<u8>(buffer, sizeof buffer));
    if (got.code == low_latency::stream_io_error::would_block) return;
    if (got.code != low_latency::stream_io_error::no_error) {
      finish(false);
      return;
    }
    incoming_.append(buffer, static_cast<i32>(got.count));
    if (incoming_.size() >= 2) {
      // Length and answer may arrive split over several reads. Length bytes 0x00 0x2D mean 45, so
      // 47 bytes are needed; resize() drops what follows them.
      const i32 length = (incoming_[0] << 8) | incoming_[1];
      if (incoming_.size() >= 2 + length) {
        incoming_.erase(0, 2);
        incoming_.resize(length);
        finish(true);
        return;
      }
    }
  }
}

void tcp_exchange::finish(bool ok) {
  finished_ = true;
  ok_ = ok;
  if (!ok) incoming_.clear();
  subscription_ = low_latency::simple_flags_changed::subscription();
  // Posted because the completion may destroy this object while on_flags() is still on the stack.
  notifier_.post(make_fun_message(ORV_HERE, callback<void()>(this, &tcp_exchange::deliver)));
}

void tcp_exchange::deliver() {
  // The callback usually destroys this exchange: take what it needs first.
  completion done = std::move(done_);
  array<u8> response = std::move(incoming_);
  const bool ok = ok_;
  if (done) done(ok, std::move(response));
}

}  // namespace orv::network::dns
