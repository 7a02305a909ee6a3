// Sending one RTP packet (160-byte payload) through a started network on
// real loopback sockets, plain and with SRTP (AES_CM_128_HMAC_SHA1_80), as
// an encoder hands it in (payloadSinkWrite: gates under both locks, header,
// protection in place, the socket's send), beside a bare loop of header
// bytes + libsrtp2 srtp_protect + sendto on a plain socket to the same kind
// of destination.
// peer: libsrtp2 srtp_protect + sendto. The destination is a bound socket
// nobody reads, so the kernel drops what overflows its buffer; both sides
// pay the same system call. Each run checks its result once: libsrtp2
// unprotects the first packet our network sent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "Rtp_BenchLoopback.h"
#include "Rtp_Network.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"

namespace {

using namespace Rtp::Private;
using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;

constexpr i32 kSendBenchPayload = 160;
constexpr u32 kSendBenchSsrc = 0x51525354;

std::vector<u8> sendBenchMaster() {
  std::vector<u8> bytes(30);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0x61 + 3 * i);
  return bytes;
}

// A bound loopback UDP socket; its port.
struct SendBenchSink {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  u16 port = 0;
  SendBenchSink() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    (void)getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval timeout{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~SendBenchSink() { close(fd); }
  SendBenchSink(const SendBenchSink&) = delete;
  SendBenchSink& operator=(const SendBenchSink&) = delete;
};

struct SendBenchPacketSink final : IPacketSink {
  void packetSinkWrite(const ReceivedRtpPacket&) override {}
};

// One started network sending to `destination`.
struct SendBenchNetwork {
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator socketLayer;
  UdpSocketContext sockets;
  orv::random::uniform::generator random{7};
  SessionSharedState session{{}};
  StreamSharedState stream;
  SendBenchPacketSink packets;
  std::unique_ptr<Network> network;

  SendBenchNetwork(u16 destination, bool srtp) {
    sockets.socketLayer = &socketLayer;
    stream.name = orv::string("bench ");
    stream.ourSsrc = kSendBenchSsrc;
    NetworkSettings settings;
    settings.rtpPortMin = 30000;
    settings.rtpPortMax = 39999;
    NetworkServices services;
    services.session = &session;
    services.sockets = &sockets;
    services.bindInterfaces.push_back(Rtp::Bench::loopbackInterface());
    services.random = &random;
    network = std::make_unique<Network>(services, settings, stream, packets, true);
    (void)orv::message_loop::run_until([&] { return network->networkState() == Network::State::Ready; }, 5000);
    std::unique_ptr<NetworkSrtp::Keys> keys;
    if (srtp) {
      const std::vector<u8> master = sendBenchMaster();
      keys = NetworkSrtp::Keys::forProfile(1);
      keys->localMasterKey.append(master.data(), 16);
      keys->localMasterSalt.append(master.data() + 16, 14);
      keys->remoteMasterKey.append(master.data(), 16);
      keys->remoteMasterSalt.append(master.data() + 16, 14);
    }
    const u16 port = network->rtpPort();
    const auto at = [](u16 p) { return orv::network::address::parse("127.0.0.1", p); };
    network->start({at(port), at(static_cast<u16>(port + 1))}, {at(destination), at(destination)}, false,
                   NetworkDtls::Mode::Unspecified, {}, std::move(keys));
    orv::message_loop::pump_for(20);
  }
  ~SendBenchNetwork() { network.reset(); }
};

// The first RTP datagram at the sink (RTCP skipped) is ours and, with
// SRTP, unprotects with libsrtp2 to the payload we wrote.
bool sendBenchCheck(SendBenchSink& sink, bool srtp, const std::vector<u8>& payload) {
  std::vector<u8> key = sendBenchMaster();
  srtp_t session = Rtp::Bench::libsrtpSession(ssrc_any_inbound, key.data());
  bool ok = false;
  for (int attempt = 0; attempt < 8 && !ok; ++attempt) {
    u8 buffer[2048];
    const ssize_t received = recv(sink.fd, buffer, sizeof buffer, 0);
    if (received < 12) break;
    if (buffer[1] >= 200 && buffer[1] <= 204) continue;
    int length = static_cast<int>(received);
    if (srtp && srtp_unprotect(session, buffer, &length) != srtp_err_status_ok) break;
    ok = length == 12 + kSendBenchPayload && std::memcmp(buffer + 12, payload.data(), payload.size()) == 0;
  }
  srtp_dealloc(session);
  return ok;
}

void BM_NetworkSendOurs(benchmark::State& state) {
  const bool srtp = state.range(0) != 0;
  SendBenchSink sink;
  SendBenchNetwork bench(sink.port, srtp);
  std::vector<u8> payload(kSendBenchPayload);
  for (i32 i = 0; i < kSendBenchPayload; ++i) payload[static_cast<std::size_t>(i)] = static_cast<u8>(i * 5);
  const orv::array_const_ref<u8> view(payload.data(), kSendBenchPayload);
  IPayloadSink& sender = bench.network->sender();
  sender.payloadSinkWrite(view, 0, false);
  if (!sendBenchCheck(sink, srtp, payload)) {
    state.SkipWithError("the network's packet did not arrive intact");
    return;
  }
  u32 timestamp = 160;
  for (auto _ : state) {
    sender.payloadSinkWrite(view, timestamp, false);
    timestamp += 160;
  }
}

void BM_NetworkSendLibsrtpAndSendto(benchmark::State& state) {
  const bool srtp = state.range(0) != 0;
  SendBenchSink sink;
  std::vector<u8> key = sendBenchMaster();
  srtp_t session = Rtp::Bench::libsrtpSession(ssrc_any_outbound, key.data());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destination.sin_port = htons(sink.port);
  std::vector<u8> payload(kSendBenchPayload);
  for (i32 i = 0; i < kSendBenchPayload; ++i) payload[static_cast<std::size_t>(i)] = static_cast<u8>(i * 5);
  std::vector<u8> packet(12 + kSendBenchPayload + SRTP_MAX_TRAILER_LEN);
  u16 sequence = 0;
  u32 timestamp = 0;
  for (auto _ : state) {
    packet[0] = 0x80;
    packet[1] = 0;
    packet[2] = static_cast<u8>(sequence >> 8);
    packet[3] = static_cast<u8>(sequence);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<u8>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<u8>(kSendBenchSsrc >> (24 - 8 * i));
    std::memcpy(packet.data() + 12, payload.data(), payload.size());
    int length = 12 + kSendBenchPayload;
    if (srtp && srtp_protect(session, packet.data(), &length) != srtp_err_status_ok) {
      state.SkipWithError("srtp_protect failed");
      break;
    }
    (void)sendto(fd, packet.data(), static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&destination),
                 sizeof destination);
    ++sequence;
    timestamp += 160;
  }
  close(fd);
  srtp_dealloc(session);
}

}  // namespace

BENCHMARK(BM_NetworkSendOurs)->ArgName("srtp")->Arg(0)->Arg(1);
BENCHMARK(BM_NetworkSendLibsrtpAndSendto)->ArgName("srtp")->Arg(0)->Arg(1);
