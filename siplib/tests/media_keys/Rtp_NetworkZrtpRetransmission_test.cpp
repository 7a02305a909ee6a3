#include "Rtp_NetworkZrtpRetransmission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Rtp::Private {
namespace {

using GiveUp = ZrtpPacketTiming::GiveUp;

struct TimingRun {
  std::vector<int> sendTicks;
  int giveUpTick = 0;
  GiveUp giveUp = GiveUp::Nothing;
};

// Ticks until the record is given up (or 1000 ticks pass).
TimingRun runTimingToGiveUp(ZrtpPacketTiming& timing) {
  TimingRun run;
  for (int tick = 1; tick <= 1000 && run.giveUpTick == 0; ++tick) {
    const std::vector<GiveUp> dropped =
        timing.tick([&](orv::array_const_ref<orv::u8>, const ZrtpPacketTiming::Record*) { run.sendTicks.push_back(tick); });
    if (!dropped.empty()) {
      run.giveUpTick = tick;
      run.giveUp = dropped.front();
    }
  }
  return run;
}

TEST(ZrtpPacketTiming, RepeatsOnTheHelloAndCommitSchedules) {
  struct Case {
    const char* name;
    orv::u32 limit;
    bool isHello;
    std::vector<int> sendTicks;
    int giveUpTick;
  };
  std::vector<int> hello = {1, 3, 6};
  for (int tick = 11; tick <= 91; tick += 5) hello.push_back(tick);
  const Case cases[] = {
      {"hello", 10, true, hello, 96},
      {"commit", 10, false, {1, 5, 12, 25, 50, 75, 100, 125, 150, 175}, 200},
      {"no sends", 0, true, {}, 1},
      {"one commit", 1, false, {1}, 5},
  };
  const orv::u8 packet[] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrtpPacketTiming timing(c.limit);
    timing.keep(c.isHello ? 0 : 2, orv::array_const_ref<orv::u8>(packet, 4), c.isHello,
                c.isHello ? GiveUp::HelloNotAnswered : GiveUp::CommitNotAnswered);
    const TimingRun run = runTimingToGiveUp(timing);
    EXPECT_EQ(run.sendTicks, c.sendTicks);
    EXPECT_EQ(run.giveUpTick, c.giveUpTick);
    EXPECT_EQ(run.giveUp, c.isHello ? GiveUp::HelloNotAnswered : GiveUp::CommitNotAnswered);
    EXPECT_EQ(timing.recordCount(), 0u);
  }
}

// The queue goes out once, before the records, oldest first; records go
// newest first; removing a type stops only its records.
TEST(ZrtpPacketTiming, QueueBeforeRecordsAndRemovalByType) {
  ZrtpPacketTiming timing(10);
  const orv::u8 a[] = {'a'}, b[] = {'b'}, hello[] = {'h'}, commit[] = {'c'};
  timing.keep(0, orv::array_const_ref<orv::u8>(hello, 1), true, GiveUp::HelloNotAnswered);
  timing.keep(2, orv::array_const_ref<orv::u8>(commit, 1), false, GiveUp::CommitNotAnswered);
  timing.queueOnce(orv::array_const_ref<orv::u8>(a, 1));
  timing.queueOnce(orv::array_const_ref<orv::u8>(b, 1));
  std::string order;
  const auto record = [&](orv::array_const_ref<orv::u8> bytes, const ZrtpPacketTiming::Record*) {
    order.push_back(static_cast<char>(bytes[0]));
  };
  timing.tick(record);
  EXPECT_EQ(order, "abch");
  EXPECT_EQ(timing.remove(0), 2u);
  EXPECT_FALSE(timing.holds(0));
  EXPECT_TRUE(timing.holds(2));
  order.clear();
  for (int i = 0; i < 4; ++i) timing.tick(record);
  EXPECT_EQ(order, "c");  // the Commit's second send, four ticks on; no Hello
}

}  // namespace
}  // namespace Rtp::Private
