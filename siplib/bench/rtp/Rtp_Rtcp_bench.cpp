// RTCP per report, as the network composes and reads them: compose a
// compound of a receiver report with one block, the CNAME description and
// the VoIP metrics extended report into a reused array; parse a compound of
// a sender report with one block and a picture loss indication.
// peer: none; no library packaged in Debian 12 that we may link parses RTCP
// on its own, so these are absolute numbers. Each run checks its result
// once (the bytes read back, the values read).
#include <benchmark/benchmark.h>

#include "Rtp_RtcpStatistics.h"

namespace {

using namespace Rtp::Private::Rtcp;

void composeReport(orv::array<u8>& out, SourceStatistics& statistics, LossStatisticsSlot& slot,
                   const SourceDescription& sdes) {
  out.clear();
  ReceiverReport rr;
  rr.ssrc = 0x11223344;
  rr.blockCount = 1;
  rr.blocks[0] = statistics.makeReportBlock();
  rr.write(out);
  ExtendedReport xr;
  xr.senderSsrc = rr.ssrc;
  xr.records.resize(1);
  (void)slot.voipMetrics(xr.records[0]);
  xr.write(out);
  sdes.write(out);
}

void BM_RtcpCompose(benchmark::State& state) {
  SourceStatistics statistics(0xAABBCCDD);
  statistics.init(1, 0);
  for (u16 seq = 2; seq < 500; ++seq) (void)statistics.update(seq, seq % 7);
  LossStatisticsSlot slot;
  slot.install(orv::auto_ptr<LossStatistics>(new LossStatistics(0xAABBCCDD, 20)));
  for (u32 seq = 1; seq < 3000; ++seq) slot.report(seq, seq % 50 == 0 ? Lost : Played);
  SourceDescription sdes;
  sdes.chunkCount = 1;
  sdes.chunks[0].ssrc = 0x11223344;
  sdes.chunks[0].items[0] = orv::string("7f2d0c1e-5b8a-4c36-9d1e-2b7c4f0a9e31");
  orv::array<u8> out;
  composeReport(out, statistics, slot, sdes);
  CompoundReader check(out.ref());
  Bytes packet;
  ReceiverReport rr;
  if (out.size() != 32 + 44 + 48 || !check.next(packet) || !rr.read(packet) || rr.blocks[0].ssrc != 0xAABBCCDD) {
    state.SkipWithError("the composed report does not read back");
    return;
  }
  for (auto _ : state) {
    composeReport(out, statistics, slot, sdes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtcpCompose);

void BM_RtcpParse(benchmark::State& state) {
  orv::array<u8> compound;
  SenderReport sr;
  sr.ssrc = 0x55667788;
  sr.ntpTimestamp = 0xE1234567'89ABCDEF;
  sr.blockCount = 1;
  sr.blocks[0].ssrc = 0x11223344;
  sr.blocks[0].fractionLost = 12;
  sr.write(compound);
  PayloadFeedback{0x55667788, 0x11223344, kPictureLossIndication}.write(compound);
  auto parse = [&compound](u32& fraction, bool& keyFrame) {
    CompoundReader reader(compound.ref());
    Bytes packet;
    while (reader.next(packet)) {
      if (packetType(packet) == SenderReportType) {
        SenderReport report;
        if (!report.read(packet)) break;
        for (u32 i = 0; i < report.blockCount; ++i) {
          if (report.blocks[i].ssrc == 0x11223344) fraction = report.blocks[i].fractionLost;
        }
      } else if (packetType(packet) == PayloadFeedbackType) {
        PayloadFeedback feedback;
        if (!feedback.read(packet)) break;
        keyFrame = feedback.feedbackType == kPictureLossIndication;
      }
    }
  };
  u32 fraction = 0;
  bool keyFrame = false;
  parse(fraction, keyFrame);
  if (fraction != 12 || !keyFrame) {
    state.SkipWithError("the report was not read");
    return;
  }
  for (auto _ : state) {
    parse(fraction, keyFrame);
    benchmark::DoNotOptimize(fraction);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtcpParse);

}  // namespace
