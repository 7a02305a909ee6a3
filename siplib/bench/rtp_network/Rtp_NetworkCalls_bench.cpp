// CPU per call of 50 simultaneous PCMU calls with SRTP
// (AES_CM_128_HMAC_SHA1_80, SDES keys) on loopback: 50 pairs of started
// networks on real low-latency sockets, each end sending a 20 ms frame of a
// 1 kHz tone (160 bytes of G.711 mu-law) every 20 ms of real time and
// receiving its peer's. The figure is process CPU time (every thread: the
// sending loop, the socket group's thread, the logic thread's RTCP), per
// call and per second of media; one iteration is one second of media.
// peer: the same networks, sockets, loop and threads with libsrtp2 doing
// the SRTP: the networks run without keys and every media socket's backend
// is wrapped in one that srtp_protect()s what leaves and srtp_unprotect()s
// what arrives (RTCP with the _rtcp forms), so only who does the SRTP
// differs.
// Each run checks its result: every frame sent reached its peer's sink with
// the tone's bytes.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "Rtp_BenchLoopback.h"
#include "Rtp_Network.h"
#include "Rtp_UdpSocketLowLatencyBackend.h"
#include "orv_g711.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"

namespace {

using namespace Rtp::Private;
using orv::i32;
using orv::i64;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

constexpr int kCalls = 50;
constexpr i32 kFrameBytes = 160;  // 20 ms at 8 kHz
constexpr int kFramesPerSecond = 50;

// One 20 ms frame of a 1 kHz tone: eight samples a period, so every frame
// is the same.
std::vector<u8> callsToneFrame() {
  std::vector<orv::i16> samples(kFrameBytes);
  for (i32 i = 0; i < kFrameBytes; ++i)
    samples[static_cast<std::size_t>(i)] =
        static_cast<orv::i16>(8000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 8000.0));
  std::vector<u8> frame(kFrameBytes);
  orv::g711::linear_to_ulaw(samples.data(), frame.data(), kFrameBytes);
  return frame;
}

// The master key and salt an end protects with (its peer unprotects with it).
std::vector<u8> callsMaster(int call, int end) {
  std::vector<u8> bytes(30);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0x11 * end + 7 * call + 3 * i);
  return bytes;
}

// Counts what arrives and whether it is the tone (a socket thread writes).
struct CallsSink final : IPacketSink {
  const std::vector<u8>* tone = nullptr;
  std::atomic<u64> delivered{0};
  std::atomic<u64> wrong{0};
  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    delivered.fetch_add(1, std::memory_order_relaxed);
    if (packet.payload.size() != kFrameBytes || std::memcmp(packet.payload.data(), tone->data(), kFrameBytes) != 0)
      wrong.fetch_add(1, std::memory_order_relaxed);
  }
};

// ---------------------------------------------------------------------------
// libsrtp2 around a media socket's backend

// One end's libsrtp2 sessions, shared by its RTP and RTCP sockets. Each
// direction has its lock: RTP and RTCP leave from different threads.
struct CallsLibsrtp {
  std::mutex outLock;
  srtp_t out = nullptr;
  std::mutex inLock;
  srtp_t in = nullptr;
  CallsLibsrtp(const std::vector<u8>& local, const std::vector<u8>& remote)
      : out(Rtp::Bench::libsrtpSession(ssrc_any_outbound, local.data())),
        in(Rtp::Bench::libsrtpSession(ssrc_any_inbound, remote.data())) {}
  ~CallsLibsrtp() {
    srtp_dealloc(out);
    srtp_dealloc(in);
  }
  CallsLibsrtp(const CallsLibsrtp&) = delete;
  CallsLibsrtp& operator=(const CallsLibsrtp&) = delete;
};

// The low-latency backend with libsrtp2 between it and the socket above.
class CallsLibsrtpBackend final : public Rtp::Bridge::IUdpSocket, public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  CallsLibsrtpBackend(UdpSocketContext& context, const UdpSocketContext::BackendRequest& request, CallsLibsrtp& srtp)
      : m_sink(request.sink), m_rtcp(request.socketKind == 2), m_srtp(&srtp) {
    m_inner = orv::auto_ptr<Rtp::Bridge::IUdpSocket>(
        new UdpSocket::LowLatencyBackend(&context, *context.socketLayer, request.socketKind, *request.interfaces,
                                         request.port, *this, *request.errorCode, *request.logTag));
  }

  void outgoingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote, const u8* data,
                                i32 size) override {
    std::lock_guard<std::mutex> hold(m_srtp->outLock);
    m_out.resize(static_cast<std::size_t>(size) + SRTP_MAX_TRAILER_LEN + 4);
    std::memcpy(m_out.data(), data, static_cast<std::size_t>(size));
    int length = size;
    const srtp_err_status_t status = m_rtcp ? srtp_protect_rtcp(m_srtp->out, m_out.data(), &length)
                                            : srtp_protect(m_srtp->out, m_out.data(), &length);
    if (status == srtp_err_status_ok) m_inner->outgoingUdpDataSinkWrite(local, remote, m_out.data(), length);
  }

  void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote, const u8* data,
                                i32 length) override {
    int plain = length;
    {
      std::lock_guard<std::mutex> hold(m_srtp->inLock);
      m_in.resize(static_cast<std::size_t>(length));
      std::memcpy(m_in.data(), data, static_cast<std::size_t>(length));
      const srtp_err_status_t status = m_rtcp ? srtp_unprotect_rtcp(m_srtp->in, m_in.data(), &plain)
                                              : srtp_unprotect(m_srtp->in, m_in.data(), &plain);
      if (status != srtp_err_status_ok) return;
    }
    m_sink->incomingUdpDataSinkWrite(local, remote, m_in.data(), plain);
  }

  void udpSocketState(u32& state) override { m_inner->udpSocketState(state); }
  void setCallback(orv::auto_ptr<orv::message>&& changed) override { m_inner->setCallback(std::move(changed)); }
  void cancelNotifications() override { m_inner->cancelNotifications(); }
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override {
    m_inner->udpSocketEndpoints(out);
  }
  void udpSocketStart() override { m_inner->udpSocketStart(); }

 private:
  Rtp::Bridge::IIncomingUdpDataSink* m_sink;
  bool m_rtcp;
  CallsLibsrtp* m_srtp;
  std::vector<u8> m_out;                           // under m_srtp->outLock
  std::vector<u8> m_in;                            // the socket's one reading thread
  orv::auto_ptr<Rtp::Bridge::IUdpSocket> m_inner;  // last: destroyed first, its thread gone before the buffers
};

// ---------------------------------------------------------------------------
// The calls

// One end of a call: its sockets' context, its stream and its network.
struct CallsEnd {
  UdpSocketContext sockets;
  SessionSharedState session{{}};
  StreamSharedState stream;
  CallsSink sink;
  std::unique_ptr<CallsLibsrtp> libsrtp;
  std::unique_ptr<Network> network;
  u32 timestamp = 0;

  NetworkSettings settings() const {
    NetworkSettings value;
    value.rtpPortMin = 30000;
    value.rtpPortMax = 39999;
    return value;
  }

  void make(orv::network::low_latency::communicator& layer, orv::random::uniform::generator& random,
            const std::vector<u8>& tone, u32 ssrc) {
    sockets.socketLayer = &layer;
    if (libsrtp) {
      sockets.backendFactory = [this](const UdpSocketContext::BackendRequest& request) {
        return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new CallsLibsrtpBackend(sockets, request, *libsrtp));
      };
    }
    stream.name = orv::string("call ");
    stream.ourSsrc = ssrc;
    stream.payloadType = 0;
    sink.tone = &tone;
    NetworkServices services;
    services.session = &session;
    services.sockets = &sockets;
    services.bindInterfaces.push_back(Rtp::Bench::loopbackInterface());
    services.random = &random;
    network = std::make_unique<Network>(services, settings(), stream, sink, true);
  }

  Network::AddressPair local() const {
    const u16 port = network->rtpPort();
    return {orv::network::address::parse("127.0.0.1", port), orv::network::address::parse("127.0.0.1", port + 1)};
  }
};

std::unique_ptr<NetworkSrtp::Keys> callsSdesKeys(const std::vector<u8>& local, const std::vector<u8>& remote) {
  auto keys = NetworkSrtp::Keys::forProfile(1);
  keys->localMasterKey.append(local.data(), 16);
  keys->localMasterSalt.append(local.data() + 16, 14);
  keys->remoteMasterKey.append(remote.data(), 16);
  keys->remoteMasterSalt.append(remote.data() + 16, 14);
  return keys;
}

// Who does the SRTP: our networks (SDES keys), libsrtp2 in the backends,
// or nobody (plain RTP, the path's cost without SRTP).
enum class CallsSrtp { Ours, Libsrtp, None };

struct CallsWorld {
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  orv::random::uniform::generator random{49};
  std::vector<u8> tone = callsToneFrame();
  CallsEnd ends[2 * kCalls];

  explicit CallsWorld(CallsSrtp srtp) {
    for (int call = 0; call < kCalls; ++call) {
      for (int end = 0; end < 2; ++end) {
        CallsEnd& self = ends[2 * call + end];
        if (srtp == CallsSrtp::Libsrtp)
          self.libsrtp = std::make_unique<CallsLibsrtp>(callsMaster(call, end), callsMaster(call, 1 - end));
        self.make(layer, random, tone, 0x4900000u + static_cast<u32>(2 * call + end));
      }
    }
  }
  ~CallsWorld() {
    for (CallsEnd& end : ends) end.network.reset();
  }

  bool ready() {
    return orv::message_loop::run_until(
        [&] {
          for (const CallsEnd& end : ends)
            if (end.network->networkState() != Network::State::Ready) return false;
          return true;
        },
        10000);
  }

  bool start(CallsSrtp srtp) {
    for (int call = 0; call < kCalls; ++call) {
      for (int end = 0; end < 2; ++end) {
        CallsEnd& self = ends[2 * call + end];
        const CallsEnd& peer = ends[2 * call + 1 - end];
        std::unique_ptr<NetworkSrtp::Keys> keys;
        if (srtp == CallsSrtp::Ours) keys = callsSdesKeys(callsMaster(call, end), callsMaster(call, 1 - end));
        self.network->start(self.local(), peer.local(), false, NetworkDtls::Mode::Unspecified, {}, std::move(keys));
      }
    }
    orv::message_loop::pump_for(20);
    for (const CallsEnd& end : ends)
      if (end.network->networkState() != Network::State::Started) return false;
    return true;
  }

  // Every end sends one frame.
  void tick() {
    const orv::array_const_ref<u8> frame(tone.data(), kFrameBytes);
    for (CallsEnd& end : ends) {
      end.network->sender().payloadSinkWrite(frame, end.timestamp, false);
      end.timestamp += kFrameBytes;
    }
  }

  u64 delivered() const {
    u64 sum = 0;
    for (const CallsEnd& end : ends) sum += end.sink.delivered.load();
    return sum;
  }
  u64 wrong() const {
    u64 sum = 0;
    for (const CallsEnd& end : ends) sum += end.sink.wrong.load();
    return sum;
  }
};

double callsProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Runs the logic thread's loop until `until` (real time).
void callsPumpUntil(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    (void)orv::message_loop::wait_and_dispatch_one(static_cast<i32>(left.count()));
  }
}

void runCalls(benchmark::State& state, CallsSrtp srtp) {
  CallsWorld world(srtp);
  if (!world.ready() || !world.start(srtp)) {
    state.SkipWithError("the networks did not start");
    return;
  }
  u64 sent = 0;
  double cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const double before = callsProcessCpuSeconds();
    for (int frame = 0; frame < kFramesPerSecond; ++frame) {
      world.tick();
      next += std::chrono::milliseconds(20);
      callsPumpUntil(next);
    }
    const double used = callsProcessCpuSeconds() - before;
    state.SetIterationTime(used);
    cpu += used;
    sent += 2 * kCalls * kFramesPerSecond;
  }
  // The last frames are on their way; the first one of each source waits
  // for the second, so all arrive.
  (void)orv::message_loop::run_until([&] { return world.delivered() >= sent; }, 2000);
  if (world.delivered() != sent || world.wrong() != 0) {
    state.SkipWithError("not every frame reached its peer intact");
    return;
  }
  const double callSeconds = static_cast<double>(kCalls) * static_cast<double>(state.iterations());
  state.counters["cpu_us_per_call_s"] = 1e6 * cpu / callSeconds;
  state.counters["core_pct_all_calls"] = 100.0 * cpu / static_cast<double>(state.iterations());
  state.counters["packets"] = static_cast<double>(sent);
}

void BM_NetworkCallsSrtpOurs(benchmark::State& state) {
  runCalls(state, CallsSrtp::Ours);
}
void BM_NetworkCallsSrtpLibsrtp(benchmark::State& state) {
  runCalls(state, CallsSrtp::Libsrtp);
}
void BM_NetworkCallsPlain(benchmark::State& state) {
  runCalls(state, CallsSrtp::None);
}

}  // namespace

// Five seconds of media each: the time column is process CPU per second of
// all 50 calls.
BENCHMARK(BM_NetworkCallsSrtpOurs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkCallsSrtpLibsrtp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkCallsPlain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
