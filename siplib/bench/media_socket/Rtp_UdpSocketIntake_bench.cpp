// The media socket's receive path on the backend's thread, per datagram:
// an RTP packet (delivered), a ChannelData frame from our TURN server
// (unwrapped), and one second of a flood of 10 000 forged Binding
// requests with the peer's 20 genuine (signed) checks and 20 answers to our
// own checks among them, drained every 100 ms as the tick does.
// peer: the bare STUN parse (orv::network::stun::parse_message) of the same
// datagrams, the least any STUN-aware receive path must do; ours adds the
// classification, the integrity check of Binding requests, the rate limit
// and the copy into a buffer.
// Each run checks its result once: the media is delivered from the peer,
// and every genuine check and answer of the flood second is queued.
#include <benchmark/benchmark.h>

#include <vector>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocketIntake.h"

namespace {

using namespace Rtp::Private;
using orv::u32;
using orv::u8;
using orv::network::address;
namespace stun = orv::network::stun;

address benchAddress(u32 ipv4, orv::u16 port) {
  address value;
  value.ipv4 = ipv4;
  value.port = port;
  return value;
}

const char* const kBenchPassword = "our-ice-password";

orv::array<u8> benchCheck(const char* password, stun::message_class type = stun::message_class::request) {
  stun::message message;
  message.type_class = type;
  stun::new_transaction_id(message);
  stun::set_text(message.attributes, stun::attribute_type::username, "us:them");
  orv::array<u8> wire;
  stun::write_message_short_term(message, wire, password, true);
  return wire;
}

struct BenchSocket {
  address local = benchAddress(0xC000020A, 5000);
  address server = benchAddress(0xC6336401, 3478);
  address peer = benchAddress(0xCB007109, 7000);
  OwnedRing<PacketBuffer> freeRing;
  OwnedRing<PacketBuffer> receivingRing;
  orv::i64 lastAccepted = 0;
  u32 missedBinding = 0;
  u32 missedOther = 0;
  IntakeScratch scratch;
  orv::array<UdpSocket::Channel> channels;
  orv::array<RelayServer> relays;
  ReceiveContext context;
  IntakeState state{freeRing, receivingRing, lastAccepted, missedBinding, missedOther};

  BenchSocket() {
    for (u32 i = 0; i < kIntakeBuffers; ++i) freeRing.push(orv::make_auto<PacketBuffer>());
    channels.push_back(UdpSocket::Channel{0x4001, peer});
    relays.push_back(RelayServer{local, server});
    context.gatheringActive = true;
    context.started = true;
    context.channels = &channels;
    context.relays = &relays;
    context.icePassword = kBenchPassword;
  }
  ReceiveResult receive(const address& from, const orv::array<u8>& datagram, orv::i64 nowMs) {
    return receiveDatagram(state, scratch, local, from, datagram.data(), static_cast<u32>(datagram.size()), context,
                           nowMs);
  }
  // The tick: queued buffers back to the free ring; counts what came from
  // `from`.
  u32 drain(const address& from) {
    u32 count = 0;
    while (orv::auto_ptr<PacketBuffer> buffer = receivingRing.pop()) {
      count += buffer->remoteAddress == from ? 1 : 0;
      freeRing.push(std::move(buffer));
    }
    return count;
  }
};

orv::array<u8> benchRtp() {
  orv::array<u8> rtp;
  const u8 header[12] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0x03, 0x20, 0xCA, 0xFE, 0xBA, 0xBE};
  rtp.append(orv::array_const_ref<u8>(header, 12));
  for (int i = 0; i < 160; ++i) rtp.push_back(static_cast<u8>(i));
  return rtp;
}

void BM_IntakeRtp(benchmark::State& state) {
  BenchSocket socket;
  const orv::array<u8> rtp = benchRtp();
  ReceiveResult result;
  for (auto _ : state) {
    result = socket.receive(socket.peer, rtp, 0);
    benchmark::DoNotOptimize(result.data);
  }
  if (result.action != ReceiveResult::Action::deliver || !(result.remote == socket.peer)) state.SkipWithError("lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeRtp);

void BM_IntakeChannelData(benchmark::State& state) {
  BenchSocket socket;
  const orv::array<u8> rtp = benchRtp();
  orv::array<u8> frame;
  Turn::encodeChannelData(frame, 0x4001, rtp.data(), static_cast<u32>(rtp.size()));
  ReceiveResult result;
  for (auto _ : state) {
    result = socket.receive(socket.server, frame, 0);
    benchmark::DoNotOptimize(result.data);
  }
  if (result.action != ReceiveResult::Action::deliver || !(result.remote == socket.peer) || result.size != 172) {
    state.SkipWithError("not unwrapped");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeChannelData);

// One second at 10 000 forged requests/s: datagram i arrives at i / 10 ms.
struct FloodSecond {
  struct Arrival {
    const orv::array<u8>* bytes;
    const address* from;
    orv::i64 atMs;
  };
  orv::array<u8> forged = benchCheck("guessed");
  orv::array<u8> genuine = benchCheck(kBenchPassword);
  orv::array<u8> answer = benchCheck(kBenchPassword, stun::message_class::success);
  address attacker = benchAddress(0xC6336442, 40000);
  std::vector<Arrival> arrivals;
  explicit FloodSecond(const BenchSocket& socket) {
    for (int i = 0; i < 10000; ++i) {
      const orv::i64 at = i / 10;
      arrivals.push_back({&forged, &attacker, at});
      if (i % 500 == 0) {
        arrivals.push_back({&genuine, &socket.peer, at});
        arrivals.push_back({&answer, &socket.peer, at});
      }
    }
  }
};

void BM_IntakeForgedFloodSecond(benchmark::State& state) {
  BenchSocket socket;
  const FloodSecond flood(socket);
  u32 fromPeer = 0;
  orv::i64 clockMs = 0;
  for (auto _ : state) {
    fromPeer = 0;
    orv::i64 nextTick = 100;
    for (const FloodSecond::Arrival& arrival : flood.arrivals) {
      if (arrival.atMs >= nextTick) {
        fromPeer += socket.drain(socket.peer);
        nextTick += 100;
      }
      (void)socket.receive(*arrival.from, *arrival.bytes, clockMs + arrival.atMs);
    }
    fromPeer += socket.drain(socket.peer);
    clockMs += 1000;
  }
  if (fromPeer != 40) state.SkipWithError("a genuine check or answer was dropped");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flood.arrivals.size()));
}
BENCHMARK(BM_IntakeForgedFloodSecond)->Unit(benchmark::kMillisecond);

void BM_PeerStunParseFloodSecond(benchmark::State& state) {
  BenchSocket socket;
  const FloodSecond flood(socket);
  stun::message message;
  orv::array<u8> integrity;
  u32 parsed = 0;
  for (auto _ : state) {
    parsed = 0;
    for (const FloodSecond::Arrival& arrival : flood.arrivals) {
      parsed += stun::parse_message(message, integrity, arrival.bytes->data(), arrival.bytes->size()) ? 1 : 0;
    }
  }
  if (parsed != flood.arrivals.size()) state.SkipWithError("parse failed");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flood.arrivals.size()));
}
BENCHMARK(BM_PeerStunParseFloodSecond)->Unit(benchmark::kMillisecond);

void BM_PeerStunParseRtp(benchmark::State& state) {
  const orv::array<u8> rtp = benchRtp();
  stun::message message;
  orv::array<u8> integrity;
  bool parsed = true;
  for (auto _ : state) {
    parsed = stun::parse_message(message, integrity, rtp.data(), rtp.size());
    benchmark::DoNotOptimize(parsed);
  }
  if (parsed) state.SkipWithError("RTP parsed as STUN");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerStunParseRtp);

}  // namespace
