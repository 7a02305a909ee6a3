#include "harness_media.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "Rtp_RtcpStatistics.h"
#include "Rtp_Session.h"
#include "orv_auto_ptr.h"

namespace harness {

namespace {

using orv::u32;
using orv::u64;
using orv::u8;

constexpr u32 kFrameBytes = 160;  // 20 ms of 8 kHz μ-law
constexpr u32 kSeenSlots = 1024;
constexpr u32 kTransitSamples = 100;
// Advice must hold this long (200 ms) before the clock acts on it: the
// arrival phase alone moves the span by a frame from one tick to the next.
constexpr u32 kAdviceTicks = 10;

orv::i64 wallMicros() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<orv::i64>(now.tv_sec) * 1000000 + now.tv_usec;
}

bool isPcmu(orv::string_const_ref rtpmap) {
  if (rtpmap.size() < 5) return false;
  const char* text = rtpmap.data();
  const char want[] = "pcmu/";
  for (int i = 0; i < 5; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

class HarnessIoSession final : public Rtp::Private::MediaIoSession {
 public:
  HarnessIoSession(HarnessMedia& media, Rtp::Private::IPayloadSink* sink,
                   const orv::array_map<u32, orv::string>& accepted)
      : m_media(media), m_sink(sink) {
    m_media.attach(sink, accepted);
  }
  ~HarnessIoSession() override { m_media.detach(m_sink); }
  void packetSinkWrite(const Rtp::Private::ReceivedRtpPacket& packet) override { m_media.receive(packet); }
  void setDirection(const Rtp::HoldPair&, u32) override {}
  void earlySessionEnded() override {}
  u64 encoderReference() const override { return 1; }
  void joinGroupOf(MediaIoSession&, bool) override {}
  void setGroupActive(bool) override {}
  void leaveGroup() override {}

 private:
  HarnessMedia& m_media;
  Rtp::Private::IPayloadSink* m_sink;
};

}  // namespace

HarnessMedia::HarnessMedia(HarnessMediaOptions options, Rtp::Private::StreamSharedState& stream)
    : m_options(std::move(options)), m_stream(stream), m_seen(kSeenSlots, ~u64{0}), m_frame(kFrameBytes) {
  {
    std::lock_guard<Rtp::Private::RankedMutex> hold(m_stream.lock);
    if (!m_stream.voipMetrics) m_stream.voipMetrics = std::make_unique<Rtp::Private::Rtcp::LossStatisticsSlot>();
  }
  Rtp::AdaptiveJitterBuffer::Configuration configuration;
  configuration.minimumDelay = m_options.jitterMinMs * 8;
  configuration.maximumDelay = std::max(m_options.jitterMaxMs, m_options.jitterMinMs) * 8;
  m_buffer = std::make_unique<Rtp::AdaptiveJitterBuffer>(*m_stream.voipMetrics, configuration);
  m_buffer->setOptimum(0);
}

HarnessMedia::~HarnessMedia() { stop(); }

void HarnessMedia::attach(Rtp::Private::IPayloadSink* sink, const orv::array_map<u32, orv::string>& accepted) {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sink = sink;
    m_pcmuPayloads.clear();
    for (const auto& entry : accepted) {
      if (isPcmu(entry.value)) m_pcmuPayloads.push_back(entry.key);
    }
    start = !m_thread.joinable() && !m_stop.load();
  }
  if (start) m_thread = std::thread([this] { run(); });
}

void HarnessMedia::detach(Rtp::Private::IPayloadSink* sink) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_sink == sink) m_sink = nullptr;
}

void HarnessMedia::stop() {
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

void HarnessMedia::receive(const Rtp::Private::ReceivedRtpPacket& packet) {
  const double arrivalMs = static_cast<double>(wallMicros()) / 1000.0;
  std::lock_guard<std::mutex> hold(m_lock);
  if (std::find(m_pcmuPayloads.begin(), m_pcmuPayloads.end(), packet.payloadType) == m_pcmuPayloads.end()) return;
  ++m_counters.received;
  const u64 sequence = packet.extendedSequenceNumber;
  if (!m_haveSource || packet.ssrc != m_sourceSsrc) {
    // A new source: its numbers and timestamps start afresh.
    m_haveSource = true;
    m_sourceSsrc = packet.ssrc;
    m_buffer->reset();
    std::fill(m_seen.begin(), m_seen.end(), ~u64{0});
    m_transit.clear();
    m_pulledAny = false;
  }
  Rtp::Private::Rtcp::VoipMetrics probe;
  if (!m_stream.voipMetrics->voipMetrics(probe)) {
    // The network forgot the source's statistics (or never had them).
    m_stream.voipMetrics->install(orv::make_auto<Rtp::Private::Rtcp::LossStatistics>(packet.ssrc, 20u));
  }
  u64& slot = m_seen[sequence % kSeenSlots];
  if (slot == sequence) {
    ++m_counters.duplicated;
    return;
  }
  slot = sequence;
  if (m_pulledAny && sequence <= m_lastPulled) {
    // Its play-out time has passed; the buffer reports it as too late.
    ++m_counters.late;
  }
  // The delay estimate: the spread of transit times over the last two
  // seconds, which is what the buffer must absorb.
  const double transit = arrivalMs - static_cast<double>(packet.timestamp) / 8.0;
  if (m_transit.size() < kTransitSamples) {
    m_transit.push_back(transit);
  } else {
    m_transit[m_transitNext] = transit;
    m_transitNext = (m_transitNext + 1) % kTransitSamples;
  }
  const auto [low, high] = std::minmax_element(m_transit.begin(), m_transit.end());
  m_buffer->setOptimum(static_cast<orv::i32>(*high - *low));
  const u32 duration = static_cast<u32>(packet.payload.size());
  m_buffer->put(packet.payload, static_cast<u64>(arrivalMs * 1000.0), packet.timestamp, duration,
                static_cast<u32>(sequence));
}

void HarnessMedia::run() {
  using clock = std::chrono::steady_clock;
  const double periodNs = 20e6 / (1.0 + m_options.clockPpm / 1e6);
  const clock::time_point start = clock::now();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_counters.clockStartUs = wallMicros();
  }
  u32 timestamp = 0;
  for (u64 n = 0; !m_stop.load(); ++n) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<orv::i64>(periodNs * static_cast<double>(n))));
    if (m_stop.load()) break;
    tick(timestamp);
    timestamp += kFrameBytes;
  }
}

void HarnessMedia::tick(u32 timestamp) {
  const u64 frameIndex = timestamp / kFrameBytes;
  const u64 offset = frameIndex * kFrameBytes;
  const bool haveInput = offset + kFrameBytes <= m_options.input.size();
  Rtp::Private::IPayloadSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    sink = m_sink;
  }
  // The sink is the audio stream itself, which lives as long as the
  // session; it is used outside the lock so that the stream's own locks
  // never nest inside ours.
  const bool ready = sink != nullptr && haveInput && sink->payloadSinkIsReady();
  if (!ready && haveInput && m_talking) {
    // A gap inside the talkspurt (the key exchange held sending back): the
    // receiver plays what follows a frame earlier.
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counters.unsent;
  }
  if (ready) {
    // The marker starts the talkspurt: the first frame that goes out.
    sink->payloadSinkWrite(orv::array_const_ref<u8>(m_options.input.data() + offset, kFrameBytes), timestamp,
                           !m_talking);
    m_talking = true;
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counters.sent;
  }
  {
    std::lock_guard<Rtp::Private::RankedMutex> hold(m_stream.lock);
    m_stream.mediaClock.rateKhz = 8;
    m_stream.mediaClock.ntpTime = Rtp::Private::Rtcp::ntpNow().value;
    m_stream.mediaClock.rtpTime = timestamp;
  }

  std::lock_guard<std::mutex> hold(m_lock);
  std::fill(m_frame.begin(), m_frame.end(), static_cast<u8>(0xFF));
  if (m_insertNext) {
    m_insertNext = false;
    ++m_counters.inserted;
  } else {
    pull();
  }
  if (m_options.output != nullptr) std::fwrite(m_frame.data(), 1, kFrameBytes, m_options.output);
}

// Under m_lock: one frame from the buffer into m_frame.
void HarnessMedia::pull() {
  u32 status = 0;
  const Rtp::AdaptiveJitterBuffer::Packet* packet = m_buffer->get(status);
  if (packet != nullptr) {
    const size_t take = std::min<size_t>(kFrameBytes, static_cast<size_t>(packet->payload.size()));
    std::copy(packet->payload.data(), packet->payload.data() + take, m_frame.begin());
    ++m_counters.played;
    m_lastPulled = packet->sequenceNumber;
    m_pulledAny = true;
    followAdvice(status);
  } else if (status == Rtp::AdaptiveJitterBuffer::Lost) {
    ++m_counters.concealed;
    if (m_pulledAny) ++m_lastPulled;
  } else {
    // Buffering, or found empty and filling again: that stretches already.
    ++m_counters.buffering;
    m_adviceRun = 0;
  }
}

// Under m_lock, after a frame played with `status`.
void HarnessMedia::followAdvice(u32 status) {
  if (status != Rtp::AdaptiveJitterBuffer::TooLong && status != Rtp::AdaptiveJitterBuffer::TooShort) {
    m_adviceRun = 0;
    return;
  }
  if (status != m_advice) m_adviceRun = 0;
  m_advice = status;
  if (++m_adviceRun < kAdviceTicks) return;
  m_adviceRun = 0;
  if (status == Rtp::AdaptiveJitterBuffer::TooShort) {
    m_insertNext = true;
    return;
  }
  // Drop only a frame that is there: a gap or an empty buffer would turn
  // the second pull into a concealment or a restart of buffering.
  u32 next = 0;
  if (m_buffer->peek(next) == nullptr) return;
  const Rtp::AdaptiveJitterBuffer::Packet* dropped = m_buffer->get(next);
  if (dropped == nullptr) return;
  m_lastPulled = dropped->sequenceNumber;
  ++m_counters.dropped;
}

HarnessCounters HarnessMedia::counters() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_counters;
}

double HarnessMedia::xrLossRate() {
  Rtp::Private::Rtcp::VoipMetrics metrics;
  if (!m_stream.voipMetrics || !m_stream.voipMetrics->voipMetrics(metrics)) return 0;
  return static_cast<double>(metrics.lossRate) / 256.0;
}

std::unique_ptr<Rtp::Private::MediaIoSession> HarnessMediaIo::createSession(
    const Rtp::Private::MediaIoRequest& request) {
  if (!isPcmu(request.chosenCodec) || request.accepted == nullptr) return nullptr;
  return std::make_unique<HarnessIoSession>(m_media, request.payloadSink, *request.accepted);
}

}  // namespace harness
