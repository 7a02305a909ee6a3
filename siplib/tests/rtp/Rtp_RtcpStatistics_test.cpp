#include "Rtp_RtcpStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "orv_test_clock.h"

namespace {

using namespace Rtp::Private::Rtcp;

// Feeds a sequence table: the first number initialises, the others update.
// Returns what the last update returned.
bool feed(SourceStatistics& s, const std::vector<u16>& sequence, double transit = 0) {
  bool accepted = false;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (i == 0) {
      s.init(sequence[0], transit);
    } else {
      accepted = s.update(sequence[i], transit);
    }
  }
  return accepted;
}

i32 cumulativeLost(const ReportBlock& block) {
  // 24-bit two's complement on the wire.
  return static_cast<i32>(block.cumulativeLost << 8) >> 8;
}

TEST(RtcpSourceStatistics, SequenceTables) {
  struct Case {
    const char* name;
    std::vector<u16> sequence;
    bool lastAccepted;
    u32 cycles;
    u32 extendedMaximum;
    u32 baseSequence;
    u32 received;
    i32 probation;
    i32 cumulativeLost;
  };
  const Case cases[] = {
      {"wrap", {65534, 65535, 0, 1}, true, 1, 65537, 65534, 4, 0, 0},
      {"gap of two", {10, 11, 14}, true, 0, 14, 10, 3, 0, 2},
      {"reordered", {10, 12, 11}, true, 0, 12, 10, 3, 0, 0},
      {"duplicate of the highest", {10, 11, 11}, true, 0, 11, 10, 3, 0, -1},
      {"first packet after a jump waits", {100, 101, 5101}, false, 0, 101, 100, 2, 0, 0},
      {"jump then the next number restarts at the jump", {100, 101, 5101, 5102}, true, 0, 5102, 5101, 2, 0, 0},
      {"jump then the next across the wrap", {100, 101, 65535, 0}, true, 1, 65536, 65535, 2, 0, 0},
      {"jump then another jump restarts there in probation", {100, 101, 5101, 9000}, false, 0, 9000, 9000, 1, 1, 0},
      {"101 behind is a jump, not reordering", {1000, 1001, 900}, false, 0, 1001, 1000, 2, 0, 0},
      {"100 behind is a jump too", {1000, 1001, 901}, false, 0, 1001, 1000, 2, 0, 0},
      {"99 behind is reordering", {1000, 1001, 902}, true, 0, 1001, 1000, 3, 0, -1},
      {"2999 ahead is a gap", {0, 2999}, true, 0, 2999, 0, 2, 0, 2998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceStatistics s(0x1234);
    EXPECT_EQ(feed(s, c.sequence), c.lastAccepted);
    EXPECT_EQ(s.cycles, c.cycles);
    EXPECT_EQ(s.extendedMaximum, c.extendedMaximum);
    EXPECT_EQ(s.baseSequence, c.baseSequence);
    EXPECT_EQ(s.received, c.received);
    EXPECT_EQ(s.probation, c.probation);
    const ReportBlock block = s.makeReportBlock();
    EXPECT_EQ(block.ssrc, 0x1234u);
    EXPECT_EQ(block.extendedHighestSequence, c.extendedMaximum);
    EXPECT_EQ(cumulativeLost(block), c.cumulativeLost);
  }
}

TEST(RtcpSourceStatistics, FractionLostPerInterval) {
  SourceStatistics s;
  s.init(0, 0);
  for (u16 seq = 1; seq < 100; ++seq) {
    if (seq % 10 == 5) continue;  // 10 of 100 missing
    (void)s.update(seq, 0);
  }
  ReportBlock block = s.makeReportBlock();
  EXPECT_EQ(block.fractionLost, 25u);  // 10 x 256 / 100 = 25.6
  EXPECT_EQ(cumulativeLost(block), 10);
  // The next interval: no loss; more received than expected gives 0.
  for (u16 seq = 100; seq < 110; ++seq) (void)s.update(seq, 0);
  (void)s.update(109, 0);
  block = s.makeReportBlock();
  EXPECT_EQ(block.fractionLost, 0u);
  EXPECT_EQ(cumulativeLost(block), 9);
  // An interval without packets.
  EXPECT_EQ(s.makeReportBlock().fractionLost, 0u);
}

TEST(RtcpSourceStatistics, JitterIgnoresTransitSteps) {
  SourceStatistics s;
  s.init(1, 100);
  (void)s.update(2, 116);  // |D| = 16: jitter = 1
  EXPECT_DOUBLE_EQ(s.jitter, 1.0);
  (void)s.update(3, 1116);  // a step of 1000: not jitter
  EXPECT_DOUBLE_EQ(s.jitter, 1.0);
  (void)s.update(4, 1116 + 999);  // 999 counts
  EXPECT_DOUBLE_EQ(s.jitter, 1.0 + (999 - 1.0) / 16);
  EXPECT_EQ(s.makeReportBlock().jitter, static_cast<u32>(s.jitter));
}

TEST(RtcpSourceStatistics, LastSenderReportAndItsDelay) {
  orv::testing_support::virtual_clock clock;
  SourceStatistics s(7);
  s.init(1, 0);
  ReportBlock block = s.makeReportBlock();
  EXPECT_EQ(block.lastSr, 0u);
  EXPECT_EQ(block.delaySinceLastSr, 0u);

  clock.advance(200);
  s.senderReportReceived(0x1122334455667788);
  clock.advance(1500);
  block = s.makeReportBlock();
  EXPECT_EQ(block.lastSr, 0x33445566u);
  EXPECT_EQ(block.delaySinceLastSr, 98304u);  // 1.5 s in 1/65536 s
  EXPECT_EQ(s.senderReportCount, 1u);

  // A restart of the source forgets the report.
  (void)s.update(6000, 0);
  (void)s.update(6001, 0);
  EXPECT_EQ(s.makeReportBlock().lastSr, 0u);
}

TEST(RtcpSourceStatistics, NtpNowFollowsTheWallClock) {
  const orv::i64 before = orv::time::unix_micro_timestamp::now().value;
  const orv::time::ntp_timestamp ntp = ntpNow();
  const orv::i64 after = orv::time::unix_micro_timestamp::now().value;
  EXPECT_GE(ntp.to_unix_micro().value, before - 1);
  EXPECT_LE(ntp.to_unix_micro().value, after + 1);
  EXPECT_EQ(middle32(0x1122334455667788), 0x33445566u);
}

// ---------------------------------------------------------------------------
// RFC 3550 appendix A.1 (sequence validation), A.3 (loss) and A.8 (jitter),
// transcribed as the oracle of the statistics on streams without restarts.
struct RfcSource {
  u16 max_seq = 0;
  u32 cycles = 0;
  u32 base_seq = 0;
  u32 bad_seq = 0;
  u32 probation = 0;
  u32 received = 0;
  u32 expected_prior = 0;
  u32 received_prior = 0;
  int transit = 0;
  double jitter = 0;

  static constexpr u32 RTP_SEQ_MOD = 1 << 16;

  void init_seq(u16 seq) {
    base_seq = seq;
    max_seq = seq;
    bad_seq = RTP_SEQ_MOD + 1;
    cycles = 0;
    received = 0;
    received_prior = 0;
    expected_prior = 0;
  }

  int update_seq(u16 seq) {
    u16 udelta = static_cast<u16>(seq - max_seq);
    const int MAX_DROPOUT = 3000;
    const int MAX_MISORDER = 100;
    const int MIN_SEQUENTIAL = 2;
    if (probation) {
      if (seq == static_cast<u16>(max_seq + 1)) {
        probation--;
        max_seq = seq;
        if (probation == 0) {
          init_seq(seq);
          received++;
          return 1;
        }
      } else {
        probation = MIN_SEQUENTIAL - 1;
        max_seq = seq;
      }
      return 0;
    } else if (udelta < MAX_DROPOUT) {
      if (seq < max_seq) cycles += RTP_SEQ_MOD;
      max_seq = seq;
    } else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
      if (seq == bad_seq) {
        init_seq(seq);
      } else {
        bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1);
        return 0;
      }
    }
    received++;
    return 1;
  }

  void arrive(int packetTransit) {
    int d = packetTransit - transit;
    transit = packetTransit;
    if (d < 0) d = -d;
    jitter += (1. / 16.) * (static_cast<double>(d) - jitter);
  }

  // A.3: returns the fraction lost of the interval and the cumulative loss.
  void report(u32& fraction, i32& lost) {
    const u32 extended_max = cycles + max_seq;
    const u32 expected = extended_max - base_seq + 1;
    lost = static_cast<i32>(expected - received);
    const u32 expected_interval = expected - expected_prior;
    expected_prior = expected;
    const u32 received_interval = received - received_prior;
    received_prior = received;
    const i32 lost_interval = static_cast<i32>(expected_interval - received_interval);
    if (expected_interval == 0 || lost_interval <= 0) {
      fraction = 0;
    } else {
      fraction = (static_cast<u32>(lost_interval) << 8) / expected_interval;
    }
  }
};

TEST(RtcpSourceStatistics, AgreeWithTheRfc3550ReferenceCode) {
  std::mt19937 random(3550);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> wobble(-40, 40);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    SourceStatistics ours;
    RfcSource rfc;
    u16 seq = static_cast<u16>(65536 - 2000 + run * 700);  // crosses the wrap
    int transit = 1000;
    rfc.probation = 2;
    rfc.max_seq = static_cast<u16>(seq - 1);
    rfc.transit = transit;
    ours.init(seq, transit);
    (void)rfc.update_seq(seq);
    for (int packet = 0; packet < 4000; ++packet) {
      const int roll = packet < 10 ? 50 : percent(random);  // probation sees sequential packets
      u16 next = static_cast<u16>(seq + 1);
      if (roll < 5) next = static_cast<u16>(seq + 2 + percent(random) % 5);  // loss
      seq = next;
      u16 sent = seq;
      if (roll >= 95) sent = static_cast<u16>(seq - 1 - percent(random) % 3);  // duplicate or late
      transit += wobble(random);
      (void)ours.update(sent, transit);
      (void)rfc.update_seq(sent);
      rfc.arrive(transit);
      if (packet % 500 == 499) {
        u32 fraction = 0;
        i32 lost = 0;
        rfc.report(fraction, lost);
        const ReportBlock block = ours.makeReportBlock();
        EXPECT_EQ(block.extendedHighestSequence, rfc.cycles + rfc.max_seq);
        EXPECT_EQ(cumulativeLost(block), lost);
        // Our first interval also counts the first packet, which the
        // reference leaves to probation.
        if (packet > 500) {
          EXPECT_EQ(block.fractionLost, fraction);
        }
        EXPECT_NEAR(ours.jitter, rfc.jitter, 1e-9);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Loss statistics

TEST(RtcpLossStatistics, WindowSlidesAndRestarts) {
  struct Case {
    u32 second;
    u32 base;
    u32 expired;
  };
  // A window started at 1000 covers 745 to 1768.
  const Case cases[] = {
      {1768, 745, 0},             // the last entry
      {1769, 1257, 512},          // slides once by 512
      {2280, 1257, 512},
      {2281, 2281 - 255, 0},      // too far ahead: restarts
      {234, 745, 0},              // behind the base: nothing recorded
      {233, 233u - 255u, 0},      // too far behind: restarts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    LossStatistics stats(1, 20);
    stats.update(1000, Played);
    EXPECT_EQ(stats.windowBase, 745u);
    EXPECT_EQ(stats.entry(1000 - 745), u32(Played));
    EXPECT_EQ(stats.entry(254), u32(Played));  // before the first packet: played
    EXPECT_EQ(stats.entry(256), u32(Lost));    // not yet reported
    stats.update(c.second, Played);
    EXPECT_EQ(stats.windowBase, c.base);
    EXPECT_EQ(stats.expired, c.expired);
  }

  // The slide counts 745 to 1256: 1001 to 1256 were never reported.
  LossStatistics stats(1, 20);
  stats.update(1000, Played);
  stats.update(1010, TooLate);
  stats.update(1769, Played);
  EXPECT_EQ(stats.lost, 255u);
  EXPECT_EQ(stats.discarded, 1u);
  EXPECT_EQ(stats.entry(1769 - 1257), u32(Played));
}

TEST(RtcpLossStatistics, PlayedPacketIsNotTurnedLate) {
  LossStatistics stats(1, 20);
  stats.update(500, Played);
  stats.update(501, Lost);
  stats.update(501, TooLate);  // arrived after it was concealed
  stats.update(500, TooLate);  // a duplicate of a played packet
  EXPECT_EQ(stats.entry(500 - stats.windowBase), u32(Played));
  EXPECT_EQ(stats.entry(501 - stats.windowBase), u32(TooLate));
}

TEST(RtcpBurstGapCounter, SecondLossWithinGminMakesABurst) {
  BurstGapCounter counter;
  for (int i = 0; i < 20; ++i) counter.update(Played);
  counter.update(Lost);
  EXPECT_EQ(counter.gapLosses, 1u);  // isolated
  EXPECT_EQ(counter.state, u32(BurstGapCounter::Gap));
  for (int i = 0; i < 3; ++i) counter.update(Played);
  counter.update(TooLate);
  EXPECT_EQ(counter.state, u32(BurstGapCounter::Burst));
  EXPECT_EQ(counter.gapLosses, 0u);
  EXPECT_EQ(counter.burstLosses, 2u);
  EXPECT_EQ(counter.gaps, 1u);
  EXPECT_EQ(counter.gapPackets, 20u);  // the 20 played before the first loss
  for (int i = 0; i < 16; ++i) counter.update(Played);
  EXPECT_EQ(counter.state, u32(BurstGapCounter::Gap));
  EXPECT_EQ(counter.bursts, 1u);
  EXPECT_EQ(counter.burstPackets, 5u);  // loss, 3 played, loss
  EXPECT_EQ(counter.currentPeriod, 16u);
}

TEST(RtcpLossStatistics, VoipMetricsFromTheCounters) {
  LossStatistics stats(0xABCD, 20);
  stats.expired = 1024;
  stats.lost = 102;
  stats.discarded = 10;
  stats.burstGap.gaps = 1;
  stats.burstGap.gapPackets = 20;
  stats.burstGap.gapLosses = 1;
  stats.burstGap.bursts = 1;
  stats.burstGap.burstPackets = 5;
  stats.burstGap.burstLosses = 2;
  stats.burstGap.currentPeriod = 16;  // a gap in progress
  VoipMetrics m;
  m.signalLevel = 0;
  stats.voipMetrics(m);
  EXPECT_EQ(m.ssrc, 0xABCDu);
  EXPECT_EQ(m.lossRate, 25u);       // 102 x 256 / 1024 = 25.5
  EXPECT_EQ(m.discardRate, 2u);
  EXPECT_EQ(m.burstDensity, 102u);  // 2 x 256 / 5
  EXPECT_EQ(m.gapDensity, 7u);      // 1 x 256 / 36
  EXPECT_EQ(m.burstDuration, 100u);
  EXPECT_EQ(m.gapDuration, 360u);   // 36 packets x 20 ms / 2 gaps
  EXPECT_EQ(m.signalLevel, 127u);
  EXPECT_EQ(m.gmin, 16u);

  // Nothing measured yet: every rate 0.
  LossStatistics fresh(1, 20);
  fresh.voipMetrics(m);
  EXPECT_EQ(m.lossRate, 0u);
  EXPECT_EQ(m.burstDensity, 0u);
  EXPECT_EQ(m.gapDensity, 0u);
  EXPECT_EQ(m.burstDuration, 0u);
  EXPECT_EQ(m.gapDuration, 0u);
}

TEST(RtcpLossStatisticsSlot, ReportsGoToTheInstalledBlock) {
  LossStatisticsSlot slot;
  VoipMetrics m;
  slot.report(5, Played);  // no block: nothing
  EXPECT_FALSE(slot.voipMetrics(m));
  auto* block = new LossStatistics(9, 20);
  slot.install(orv::auto_ptr<LossStatistics>(block));
  slot.report(5, Played);
  EXPECT_TRUE(block->started);
  EXPECT_TRUE(slot.voipMetrics(m));
  EXPECT_EQ(m.ssrc, 9u);
  slot.install(orv::auto_ptr<LossStatistics>(new LossStatistics(10, 20)));
  EXPECT_TRUE(slot.voipMetrics(m));
  EXPECT_EQ(m.ssrc, 10u);
}

}  // namespace
