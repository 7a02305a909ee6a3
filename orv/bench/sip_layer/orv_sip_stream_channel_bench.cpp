// Messages per second read from a TCP SIP channel on loopback: batches of
// 64 copies of the 1 KB INVITE of testdata/sip-bench are written into the
// peer's end of the connection, and the channel (communicator sockets,
// 16 KiB reads, the reader's stream framing, receive rules, posting to the
// layer) delivers each to the transport's request callback.
// peer: plain recv() on a blocking socket and libosip2's osip_message_parse
// of each message (framed by its known size), the same batches.
// Items are messages.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_stream_channel.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

constexpr int kStreamBatch = 64;

std::string stream_bench_invite() {
  std::ifstream file(std::string(ORV_TESTDATA_DIR "/sip-bench/invite.sip"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A listening socket on 127.0.0.1 and its port.
int stream_bench_listen(u16& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

bool stream_bench_write_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void BM_stream_channel_read_orv(benchmark::State& state) {
  message_loop loop;
  platform::communicator2 comm;
  platform_sip_network network(comm.engine(), comm.nat64());
  network.set_stream_communicator(&comm);
  layer::remote_host_table hosts;
  layer::transport_settings settings;
  layer::transport2 carrier(network, hosts, settings, "bench:");
  long delivered = 0;
  carrier.request_received = [&delivered](auto_ptr<xml::tree>) { ++delivered; };
  u16 port = 0;
  const int listener = stream_bench_listen(port);
  if (listener < 0) return state.SkipWithError("cannot listen");
  auto_ptr<layer::target> goal = make_auto<layer::target>();
  address where = address::parse("127.0.0.1", port);
  where.port = port;
  goal->destinations.push_back(layer::destination{where, 0, 0, 86400});
  goal->info = make_auto<layer::abstract_transport::error_info>();
  goal->info->transport.assign("tcp");
  layer::stream_channel1 channel(carrier, std::move(goal), layer::stream_channel1::kind_tcp, address(), false);
  // A first message makes the channel connect.
  const std::string invite = stream_bench_invite();
  layer::message::reader reader(layer::message::framing::datagram);
  layer::message::received_queue queue;
  (void)reader.feed(queue, string_const_ref(invite.data(), static_cast<i32>(invite.size())));
  channel.send(std::move(queue.pop()->tree));
  (void)message_loop::run_until([&channel] { return channel.connection_state() == 2; }, 5000);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (peer < 0 || channel.connection_state() != 2) return state.SkipWithError("not connected");
  std::string batch;
  for (int i = 0; i < kStreamBatch; ++i) batch += invite;
  long expected = 0;
  for (auto _ : state) {
    if (!stream_bench_write_all(peer, batch)) return state.SkipWithError("write failed");
    expected += kStreamBatch;
    if (!message_loop::run_until([&] { return delivered >= expected; }, 10000)) {
      return state.SkipWithError("not every INVITE delivered");
    }
  }
  ::close(peer);
  if (delivered != expected) state.SkipWithError("delivered count differs");
  state.SetItemsProcessed(state.iterations() * kStreamBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(batch.size())));
}
BENCHMARK(BM_stream_channel_read_orv)->UseRealTime();

void BM_stream_channel_read_recv_osip2(benchmark::State& state) {
  parser_init();
  // Loopback TCP as the channel has it.
  u16 port = 0;
  const int listener = stream_bench_listen(port);
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::connect(writer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return state.SkipWithError("cannot connect");
  }
  const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const std::string invite = stream_bench_invite();
  std::string batch;
  for (int i = 0; i < kStreamBatch; ++i) batch += invite;
  std::string buffer(16 * 1024, '\0');
  std::string pending;
  long parsed = 0;
  long expected = 0;
  for (auto _ : state) {
    if (!stream_bench_write_all(writer, batch)) return state.SkipWithError("write failed");
    expected += kStreamBatch;
    while (parsed < expected) {
      const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) return state.SkipWithError("recv failed");
      pending.append(buffer.data(), static_cast<size_t>(n));
      while (pending.size() >= invite.size()) {
        osip_message_t* message = nullptr;
        osip_message_init(&message);
        if (osip_message_parse(message, pending.data(), invite.size()) == 0) ++parsed;
        benchmark::DoNotOptimize(message);
        osip_message_free(message);
        pending.erase(0, invite.size());
      }
    }
  }
  ::close(writer);
  ::close(reader);
  if (parsed != expected) state.SkipWithError("osip2 did not parse every message");
  state.SetItemsProcessed(state.iterations() * kStreamBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(batch.size())));
}
BENCHMARK(BM_stream_channel_read_recv_osip2)->UseRealTime();

}  // namespace
