// CPU per received RTP packet of a stream network's receive path, for 100
// streams at 50 packets/s each (20 ms G.711 frames: 160-byte payloads),
// plain and SRTP (AES_CM_128_HMAC_SHA1_80).
// peer: a bare loop of recvfrom + libsrtp2's srtp_unprotect (plain: recvfrom
// alone) on the same traffic. Both read the same datagrams from 100
// loopback UDP sockets; sending them (one per stream per round, ten rounds
// per batch) happens with the timing paused. Ours hands each datagram to
// the network's receiver as the socket thread would: sorting, SRTP removal,
// source validation under the stream and network locks, delivery to the
// stream's sink.
// The CPU load at 100 x 50 packets/s is the time per packet x 5000/s.
// Each run checks its result once: every packet reached the sink (ours) or
// unprotected to the plain payload (peer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Rtp_BenchLoopback.h"
#include "Rtp_NetworkDoubles.h"

namespace {

using namespace Rtp::Private;
using orv::i32;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;
using orv::network::address;

constexpr int kStreams = 100;
constexpr int kRounds = 10;  // packets per stream per batch
constexpr i32 kPayload = 160;

struct BenchSink final : IPacketSink {
  u32 delivered = 0;
  u8 lastFirstByte = 0;
  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    ++delivered;
    lastFirstByte = packet.payload[0];
  }
};

// One loopback UDP socket per stream and one sender.
struct BenchSockets {
  int sender = -1;
  int receivers[kStreams] = {};
  sockaddr_in addresses[kStreams] = {};

  BenchSockets() {
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < kStreams; ++i) {
      receivers[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in& local = addresses[i];
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local.sin_port = 0;
      ::bind(receivers[i], reinterpret_cast<sockaddr*>(&local), sizeof local);
      socklen_t length = sizeof local;
      ::getsockname(receivers[i], reinterpret_cast<sockaddr*>(&local), &length);
    }
  }
  ~BenchSockets() {
    ::close(sender);
    for (int fd : receivers) ::close(fd);
  }
  void send(int stream, const std::vector<u8>& bytes) {
    ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addresses[stream]),
             sizeof addresses[stream]);
  }
  // recvfrom as a socket thread does it: the datagram and its source.
  i32 receive(int stream, u8* buffer, i32 capacity, sockaddr_in& from) {
    socklen_t length = sizeof from;
    return static_cast<i32>(::recvfrom(receivers[stream], buffer, static_cast<std::size_t>(capacity), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length));
  }
};

// The traffic of one batch: per stream, kRounds packets in sequence.
struct BenchTraffic {
  bool srtp;
  std::unique_ptr<NetworkSrtp> senders[kStreams];
  u16 sequence[kStreams] = {};

  explicit BenchTraffic(bool protect) : srtp(protect) {
    for (int i = 0; i < kStreams; ++i) {
      if (srtp) senders[i] = std::make_unique<NetworkSrtp>("sender", Rtp::Testing::NullNetworkWorld::mirroredKeys(), false);
      sequence[i] = static_cast<u16>(1000 * i);
    }
  }
  std::vector<u8> next(int stream) {
    const u16 seq = sequence[stream]++;
    const u32 ssrc = 0x10000 + static_cast<u32>(stream);
    const u32 timestamp = static_cast<u32>(seq) * 160;
    orv::array<u8> packet;
    const u8 header[12] = {0x80, 0x00, static_cast<u8>(seq >> 8), static_cast<u8>(seq),
                           static_cast<u8>(timestamp >> 24), static_cast<u8>(timestamp >> 16),
                           static_cast<u8>(timestamp >> 8), static_cast<u8>(timestamp),
                           static_cast<u8>(ssrc >> 24), static_cast<u8>(ssrc >> 16),
                           static_cast<u8>(ssrc >> 8), static_cast<u8>(ssrc)};
    packet.append(header, 12);
    for (i32 b = 0; b < kPayload; ++b) packet.push_back(static_cast<u8>(0xD5));
    if (srtp) senders[stream]->protectRtp(packet, seq, ssrc, kPayload);
    return std::vector<u8>(packet.begin(), packet.end());
  }
  void sendBatch(BenchSockets& sockets) {
    for (int round = 0; round < kRounds; ++round)
      for (int i = 0; i < kStreams; ++i) sockets.send(i, next(i));
  }
};

struct BenchNetworks {
  Rtp::Testing::NullNetworkWorld world;
  StreamSharedState streams[kStreams];
  BenchSink sinks[kStreams];
  std::unique_ptr<Network> networks[kStreams];

  explicit BenchNetworks(bool srtp) {
    for (int i = 0; i < kStreams; ++i) {
      streams[i].name = orv::string("bench ");
      networks[i] = world.startedNetwork(streams[i], sinks[i], false,
                                         srtp ? Rtp::Testing::NullNetworkWorld::mirroredKeys() : nullptr);
    }
  }
  u32 delivered() const {
    u32 sum = 0;
    for (const BenchSink& sink : sinks) sum += sink.delivered;
    return sum;
  }
};

address benchAddress(const sockaddr_in& from) {
  address value;
  value.ipv4 = ntohl(from.sin_addr.s_addr);
  value.port = ntohs(from.sin_port);
  return value;
}

void BM_NetworkReceive_Ours(benchmark::State& state) {
  const bool srtp = state.range(0) != 0;
  BenchSockets sockets;
  BenchNetworks networks(srtp);
  BenchTraffic traffic(srtp);
  u8 buffer[2048];
  sockaddr_in from{};
  u64 packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    traffic.sendBatch(sockets);
    state.ResumeTiming();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kStreams; ++i) {
        const i32 length = sockets.receive(i, buffer, sizeof buffer, from);
        const address local = Rtp::Testing::nullLoopback(networks.networks[i]->rtpPort());
        networks.networks[i]->receiver().incomingUdpDataSinkWrite(local, benchAddress(from), buffer, length);
      }
    }
    packets += kStreams * kRounds;
  }
  // The first packet of each source waits for its second.
  if (networks.delivered() != packets || networks.sinks[0].lastFirstByte != 0xD5)
    state.SkipWithError("not every packet reached the sink");
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_NetworkReceive_Ours)->Arg(0)->Arg(1)->ArgName("srtp");

void BM_NetworkReceive_PeerRecvfromSrtpUnprotect(benchmark::State& state) {
  const bool srtp = state.range(0) != 0;
  BenchSockets sockets;
  BenchTraffic traffic(srtp);
  std::vector<u8> key(30);
  for (int b = 0; b < 16; ++b) key[static_cast<std::size_t>(b)] = static_cast<u8>(0x30 + b);
  for (int b = 0; b < 14; ++b) key[static_cast<std::size_t>(16 + b)] = static_cast<u8>(0x50 + b);
  srtp_t sessions[kStreams] = {};
  if (srtp) {
    for (srtp_t& session : sessions) session = Rtp::Bench::libsrtpSession(ssrc_any_inbound, key.data());
  }
  u8 buffer[2048];
  sockaddr_in from{};
  u64 packets = 0;
  u64 good = 0;
  u8 firstByte = 0;
  for (auto _ : state) {
    state.PauseTiming();
    traffic.sendBatch(sockets);
    state.ResumeTiming();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kStreams; ++i) {
        int length = sockets.receive(i, buffer, sizeof buffer, from);
        if (srtp && srtp_unprotect(sessions[i], buffer, &length) != srtp_err_status_ok) continue;
        good += length == 12 + kPayload ? 1 : 0;
        firstByte = buffer[12];
      }
    }
    packets += kStreams * kRounds;
  }
  for (srtp_t session : sessions)
    if (session != nullptr) srtp_dealloc(session);
  if (good != packets || firstByte != 0xD5) state.SkipWithError("not every packet unprotected");
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_NetworkReceive_PeerRecvfromSrtpUnprotect)->Arg(0)->Arg(1)->ArgName("srtp");

}  // namespace
