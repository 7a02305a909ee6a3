#include "Rtp_AdaptiveJitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_incidents.h"

namespace {

using Rtp::AdaptiveJitterBuffer;
using Rtp::Private::Rtcp::LossStatistics;
using Rtp::Private::Rtcp::LossStatisticsSlot;
using orv::u32;
using orv::u64;
using orv::u8;

constexpr u32 kClock = 8000;
constexpr u32 kFrame = 160;  // 20 ms at 8000 Hz

// A buffer with its loss statistics; each packet's payload is its original
// number, so that renumbering by thinning cannot hide which packet played.
class JitterBuffer : public ::testing::Test {
 protected:
  void make(u32 minimum, u32 maximum) {
    m_stats = new LossStatistics(1, 20);
    m_slot.install(orv::auto_ptr<LossStatistics>(m_stats));
    m_buffer = std::make_unique<AdaptiveJitterBuffer>(
        m_slot, AdaptiveJitterBuffer::Configuration{kClock, kClock, minimum, maximum});
  }
  void SetUp() override { make(0, 4 * kFrame); }  // optimum 160 TU: one packet starts play-out

  void put(u32 sequence, u32 id = 0, u32 timestamp = 0xFFFFFFFF, u32 duration = kFrame) {
    const u32 payloadId = id == 0 ? sequence : id;
    const u8 payload[4] = {u8(payloadId >> 24), u8(payloadId >> 16), u8(payloadId >> 8), u8(payloadId)};
    m_buffer->put(orv::array_const_ref<u8>(payload, 4), 1000u * sequence,
                  timestamp == 0xFFFFFFFF ? sequence * kFrame : timestamp, duration, sequence);
  }
  // The original number of the packet handed out, 0 for none.
  u32 get(u32& status) {
    const AdaptiveJitterBuffer::Packet* p = m_buffer->get(status);
    if (p == nullptr) return 0;
    EXPECT_EQ(p->payload.size(), 4);
    return u32(p->payload[0]) << 24 | u32(p->payload[1]) << 16 | u32(p->payload[2]) << 8 | p->payload[3];
  }
  u32 fate(u32 sequence) const { return m_stats->entry(sequence - m_stats->windowBase); }

  LossStatisticsSlot m_slot;
  LossStatistics* m_stats = nullptr;  // owned by the slot
  std::unique_ptr<AdaptiveJitterBuffer> m_buffer;
};

TEST_F(JitterBuffer, BuffersUntilThreeQuartersOfTheOptimum) {
  make(1600, 8000);
  EXPECT_EQ(m_buffer->optimum(), 3200u);
  u32 status = 0;
  for (u32 seq = 1; seq <= 14; ++seq) put(seq);
  EXPECT_EQ(get(status), 0u);
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Buffering));
  put(15);  // span 2400
  EXPECT_EQ(get(status), 1u);
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Normal));
  EXPECT_FALSE(m_buffer->isBuffering());
}

TEST_F(JitterBuffer, OrdersPacketsAndDropsDuplicatesSilently) {
  put(12);
  put(11);
  put(11, 99);  // a duplicate: the stored one stays
  put(13);
  u32 status = 0;
  EXPECT_EQ(get(status), 11u);
  EXPECT_EQ(get(status), 12u);
  EXPECT_EQ(get(status), 13u);
  EXPECT_EQ(fate(11), u32(Rtp::Private::Rtcp::Played));
}

TEST_F(JitterBuffer, LatePacketsAreReportedAndDropped) {
  put(18);
  put(20);
  put(21);
  u32 status = 0;
  EXPECT_EQ(get(status), 18u);
  EXPECT_EQ(get(status), 0u);  // 19 concealed
  EXPECT_EQ(get(status), 20u);
  put(19);      // after its turn: too late
  put(20, 77);  // a copy of the played one
  EXPECT_EQ(fate(19), u32(Rtp::Private::Rtcp::TooLate));
  EXPECT_EQ(fate(20), u32(Rtp::Private::Rtcp::Played));  // a played packet stays played
  EXPECT_EQ(get(status), 21u);
  EXPECT_EQ(get(status), 0u);
}

TEST_F(JitterBuffer, MissingPacketIsConcealedAndALateOneInItsRunStillPlays) {
  put(10);
  put(12);
  put(13);
  u32 status = 0;
  EXPECT_EQ(get(status), 10u);
  EXPECT_EQ(get(status), 0u);
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Lost));
  EXPECT_EQ(fate(11), u32(Rtp::Private::Rtcp::Lost));
  EXPECT_EQ(get(status), 12u);

  // Lost run 14, 15 with current packet 15: 15 arrives late but is handed
  // out next.
  put(16);
  EXPECT_EQ(get(status), 13u);
  EXPECT_EQ(get(status), 0u);  // 14 lost
  m_buffer->reset();           // keeps the lost run; empties the buffer
  put(14);
  put(15);
  put(16);
  EXPECT_EQ(get(status), 14u);  // no current packet after reset: the oldest
  EXPECT_EQ(get(status), 15u);
}

TEST_F(JitterBuffer, LateArrivalInsideTheConcealedRunPlaysNext) {
  put(18);
  put(21);
  u32 status = 0;
  EXPECT_EQ(get(status), 18u);
  EXPECT_EQ(get(status), 0u);  // 19 lost
  EXPECT_EQ(get(status), 0u);  // 20 lost: run 19, 2 with current 20
  put(20);
  EXPECT_EQ(get(status), 20u);
  EXPECT_EQ(get(status), 21u);
  EXPECT_EQ(fate(20), u32(Rtp::Private::Rtcp::Played));
}

TEST_F(JitterBuffer, HundredMissingFramesGiveUpOnTheGap) {
  put(1);
  put(200);
  u32 status = 0;
  EXPECT_EQ(get(status), 1u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(get(status), 0u);
    EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Lost));
  }
  EXPECT_EQ(get(status), 200u);
}

TEST_F(JitterBuffer, EmptyBufferAsksToStretchAndBuffersAgain) {
  put(1);
  u32 status = 0;
  EXPECT_EQ(get(status), 1u);
  EXPECT_EQ(get(status), 0u);
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::TooShort));
  EXPECT_TRUE(m_buffer->isBuffering());
  put(2);
  EXPECT_EQ(get(status), 2u);
}

TEST_F(JitterBuffer, PeekShowsTheNextPacketWithoutTakingIt) {
  u32 status = 0;
  EXPECT_EQ(m_buffer->peek(status), nullptr);
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Buffering));
  put(1);
  put(3);
  EXPECT_EQ(get(status), 1u);
  EXPECT_EQ(m_buffer->peek(status), nullptr);  // 2 is missing
  EXPECT_EQ(status, u32(AdaptiveJitterBuffer::Normal));
  put(2);
  const AdaptiveJitterBuffer::Packet* next = m_buffer->peek(status);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->sequenceNumber, 2u);
  EXPECT_EQ(m_buffer->packetCount(), 2);
}

TEST_F(JitterBuffer, SetOptimumTable) {
  struct Case {
    u32 minimum, maximum;
    orv::i32 ms;
    u32 optimum;
  };
  const Case cases[] = {
      {0, 8000, -5, 160},      // 0 ms plus the 20 ms margin
      {0, 8000, 0, 160},
      {1600, 8000, -5, 1600},  // raised to the minimum
      {0, 100, 0, 100},        // lowered to the maximum
      {0, 8000, 100, 1000},    // 800 TU plus a quarter
      {0, 8000, 1000, 8000},
      {0, 0xFFFFFFFF, 0x7FFFFFFF, 5368700},     // the delay is cut to what 32 bits hold
      {8000, 1600, 100, 8000},                  // minimum above maximum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum << "," << c.maximum << "," << c.ms);
    make(c.minimum, c.maximum);
    m_buffer->setOptimum(c.ms);
    EXPECT_EQ(m_buffer->optimum(), c.optimum);
  }
}

TEST_F(JitterBuffer, ThinningDropsEveryThirdPacketWithoutALoss) {
  // Maximum 640 TU: beyond a span of 720 TU a put thins the buffer.
  put(1);
  u32 status = 0;
  EXPECT_EQ(get(status), 1u);
  for (u32 seq = 2; seq <= 6; ++seq) put(seq);  // span 800
  put(7);
  EXPECT_EQ(m_buffer->packetCount(), 4);
  std::vector<u32> played;
  while (u32 id = get(status)) {
    played.push_back(id);
    EXPECT_NE(status, u32(AdaptiveJitterBuffer::Lost));
  }
  EXPECT_EQ(played, (std::vector<u32>{3, 4, 6, 7}));
  // Mend: the two numbers freed by thinning count as discarded in the
  // extended report, not as lost on the network.
  EXPECT_EQ(fate(2), u32(Rtp::Private::Rtcp::TooLate));
  EXPECT_EQ(fate(3), u32(Rtp::Private::Rtcp::TooLate));
  for (u32 seq = 4; seq <= 7; ++seq) EXPECT_EQ(fate(seq), u32(Rtp::Private::Rtcp::Played));
}

// Found by fuzzing: a late packet let in for a concealed run, whose put
// thins the buffer, would land on the renumbered current packet.
TEST_F(JitterBuffer, LatePacketThatTriggersThinningIsDropped) {
  put(1);
  u32 status = 0;
  EXPECT_EQ(get(status), 1u);
  for (u32 seq = 3; seq <= 7; ++seq) put(seq);  // span 800 > 720
  EXPECT_EQ(get(status), 0u);                   // 2 concealed
  put(2);
  EXPECT_EQ(fate(2), u32(Rtp::Private::Rtcp::TooLate));
  std::vector<u32> played;
  while (u32 id = get(status)) {
    played.push_back(id);
    EXPECT_NE(status, u32(AdaptiveJitterBuffer::Lost));
  }
  EXPECT_EQ(played, (std::vector<u32>{4, 5, 7}));
}

// Mend: without a cap, packets with equal or garbage timestamps (span 0 or
// random) pile up without bound.
TEST_F(JitterBuffer, StoredPacketsAreCappedAtTwiceTheMaximumDelay) {
  make(1600, 8000);  // 1 s: 200 packets of 10 ms
  EXPECT_EQ(m_buffer->capacity(), 200u);
  std::mt19937 random(7);
  for (u32 seq = 1; seq <= 1000; ++seq) put(seq, 0, 5000, 0);  // equal timestamps
  EXPECT_EQ(m_buffer->packetCount(), 200);
  for (u32 seq = 1001; seq <= 3000; ++seq) put(seq, 0, static_cast<u32>(random()), static_cast<u32>(random()));
  EXPECT_LE(m_buffer->packetCount(), 200);

  make(0, 8000 * 60);  // a minute: still at most 500
  EXPECT_EQ(m_buffer->capacity(), 500u);
}

// Mend: a packet more than 3000 numbers ahead restarts the buffer instead
// of concealing 100 frames first.
TEST_F(JitterBuffer, FarAheadPacketIsASourceRestart) {
  put(1);
  put(2);
  u32 status = 0;
  EXPECT_EQ(get(status), 1u);
  put(2 + 3000);  // exactly 3000 ahead: a gap
  EXPECT_EQ(m_buffer->packetCount(), 2);
  put(2 + 3000 + 3001);
  EXPECT_EQ(m_buffer->packetCount(), 1);
  EXPECT_TRUE(m_buffer->isBuffering());
  put(2 + 3000 + 3002);
  EXPECT_EQ(get(status), 6003u);
  EXPECT_EQ(get(status), 6004u);
}

TEST(JitterBufferLog, ConstructionAndEveryHundredthPacketAreLogged) {
  orv::message_loop loop;
  orv::testing_support::incident_log log;
  LossStatisticsSlot slot;
  AdaptiveJitterBuffer buffer(slot, {16000, 16000, 320, 1600});
  const u8 payload[1] = {0};
  buffer.put(orv::array_const_ref<u8>(payload, 1), 0, 0, 320, 100);
  log.deliver();
  const auto made = log.with_message("Rtp::AdaptiveJitterBuffer::AdaptiveJitterBuffer");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(log.attribute(*made[0], "Clock Rate"), "16000 Hz");
  EXPECT_EQ(log.attribute(*made[0], "Bandwidth"), "Wideband");
  EXPECT_EQ(log.attribute(*made[0], "Min Delay"), "320 TU");
  EXPECT_EQ(log.attribute(*made[0], "Max Delay"), "1600 TU");
  const auto parameters = log.with_message("Jitter buffer parameters");
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(log.attribute(*parameters[0], "Optimum"), "640");
  EXPECT_EQ(log.attribute(*parameters[0], "Lost Sequence"), "0,0");
  EXPECT_EQ(Rtp::Private::bandName(44100), orv::string("44100"));
}

// ---------------------------------------------------------------------------
// The buffer under a seeded network model in virtual time: delay spread,
// Gilbert-Elliott loss, reordering, duplication, a 2 s outage and a sender
// clock off by +-200 ppm, with the audio device pulling a frame every 20 ms
// and the decoder stretching or shortening quiet frames as told.

struct Impairment {
  unsigned seed;
  double driftPpm;
};

class JitterBufferImpairment : public ::testing::TestWithParam<Impairment> {};

TEST_P(JitterBufferImpairment, PlaysInOrderWithinTheMaximumAndRecovers) {
  const Impairment model = GetParam();
  std::mt19937 random(model.seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::exponential_distribution<double> spread(1.0 / 15000);  // mean 15 ms, in us

  constexpr u32 kMinimum = 320, kMaximum = 2400;  // 40 ms, 300 ms
  constexpr double kOutageStart = 30e6, kOutageEnd = 32e6;
  constexpr u32 kPackets = 3000;  // 60 s

  struct Arrival {
    double at;  // receiver time, us
    u32 sequence;
  };
  std::vector<Arrival> arrivals;
  std::vector<double> sentAt(kPackets + 1);
  std::vector<bool> delivered(kPackets + 1, false);
  bool bad = false;
  for (u32 seq = 1; seq <= kPackets; ++seq) {
    const double sent = (seq - 1) * 20000.0 * (1 + model.driftPpm * 1e-6);
    sentAt[seq] = sent;
    bad = bad ? uniform(random) >= 0.25 : uniform(random) < 0.02;  // Gilbert-Elliott
    const bool lost = (sent >= kOutageStart && sent < kOutageEnd) || uniform(random) < (bad ? 0.5 : 0.002);
    if (lost) continue;
    delivered[seq] = true;
    double delay = 30000 + std::min(spread(random), 120000.0);
    if (uniform(random) < 0.02) delay += 25000;  // reordered
    arrivals.push_back({sent + delay, seq});
    if (uniform(random) < 0.01) arrivals.push_back({sent + delay + 5000, seq});  // duplicated
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  auto* stats = new LossStatistics(1, 20);
  LossStatisticsSlot slot;
  slot.install(orv::auto_ptr<LossStatistics>(stats));
  AdaptiveJitterBuffer buffer(slot, {kClock, kClock, kMinimum, kMaximum});

  // The decoder's delay estimate: the transit spread over the last 10 s.
  std::deque<std::pair<double, double>> transits;  // arrival, transit
  std::vector<u32> played;
  double worstHold = 0;
  double firstPlayAfterOutage = -1;
  std::size_t next = 0;
  double pullAt = 7000;
  int quietRun = 0;
  const double end = arrivals.back().at + 1e6;
  while (pullAt < end) {
    for (; next < arrivals.size() && arrivals[next].at <= pullAt; ++next) {
      const Arrival& a = arrivals[next];
      const double transit = a.at - sentAt[a.sequence];
      transits.emplace_back(a.at, transit);
      while (transits.front().first < a.at - 10e6) transits.pop_front();
      double low = transit, high = transit;
      for (const auto& t : transits) {
        low = std::min(low, t.second);
        high = std::max(high, t.second);
      }
      buffer.setOptimum(static_cast<orv::i32>((high - low) / 1000));
      const u8 payload[2] = {u8(a.sequence >> 8), u8(a.sequence)};
      buffer.put(orv::array_const_ref<u8>(payload, 2), static_cast<u64>(a.at), a.sequence * kFrame, kFrame,
                 a.sequence);
    }
    u32 status = 0;
    const AdaptiveJitterBuffer::Packet* packet = buffer.get(status);
    double frame = 20000;
    if (packet != nullptr) {
      // The payload names the packet even after thinning renumbered it.
      const u32 original = u32(packet->payload[0]) << 8 | packet->payload[1];
      played.push_back(original);
      worstHold = std::max(worstHold, pullAt - static_cast<double>(packet->time));
      if (pullAt >= kOutageEnd && firstPlayAfterOutage < 0) firstPlayAfterOutage = pullAt;
    }
    // Every frame is quiet here: stretched to twice on status 4, shortened to
    // a quarter on status 3 after three quiet frames.
    ++quietRun;
    if (status == AdaptiveJitterBuffer::TooShort) frame = 40000;
    if (status == AdaptiveJitterBuffer::TooLong && quietRun >= 3) frame = 5000;
    pullAt += frame;
  }

  // No packet played twice, none out of order.
  for (std::size_t i = 1; i < played.size(); ++i) ASSERT_LT(played[i - 1], played[i]) << i;
  EXPECT_GT(played.size(), kPackets * 8 / 10);
  // Held no longer than the maximum delay plus the thinning margin and a
  // frame.
  EXPECT_LE(worstHold, (kMaximum + (kMaximum - kMinimum) / 8) * 125.0 + 20000) << worstHold;
  // Back within 1 s of the outage's end.
  ASSERT_GE(firstPlayAfterOutage, 0);
  EXPECT_LE(firstPlayAfterOutage - kOutageEnd, 1e6);

  // The extended report's loss rate follows the injected loss over the
  // numbers that have left the window (the 255 before the first packet
  // count as played).
  const u32 firstBase = 1 - 255;
  u32 injected = 0;
  for (u32 seq = 1; seq - firstBase < stats->expired && seq <= kPackets; ++seq) {
    if (!delivered[seq]) ++injected;
  }
  Rtp::Private::Rtcp::VoipMetrics metrics;
  ASSERT_TRUE(slot.voipMetrics(metrics));
  const double injectedRate = 256.0 * injected / stats->expired;
  EXPECT_NEAR(metrics.lossRate, injectedRate, 4.0) << "lost " << stats->lost << " injected " << injected;
}

INSTANTIATE_TEST_SUITE_P(Seeded, JitterBufferImpairment,
                         ::testing::Values(Impairment{1, 200}, Impairment{2, -200}, Impairment{3, 0}));

}  // namespace
