// Fuzz target of the RTCP readers: any bytes as a received compound packet.
// Properties checked beside survival:
// - the compound walk only moves forward and hands out packets that lie
//   inside the input and have version 2;
// - a sender report, receiver report or payload feedback that reads
//   writes again into a packet that reads back to the same values;
// - the receive and loss statistics, fed the input's numbers, keep their
//   window and counters consistent.
#include <cstddef>
#include <cstdint>

#include "Rtp_RtcpStatistics.h"
#include "orv_fuzz_check.h"

namespace {

using namespace Rtp::Private::Rtcp;

bool sameBlocks(const ReportBlock* a, const ReportBlock* b, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

void checkPacket(Bytes packet) {
  orv::array<u8> written;
  switch (packetType(packet)) {
    case SenderReportType: {
      SenderReport first;
      if (!first.read(packet)) return;
      first.write(written);
      SenderReport second;
      ORV_FUZZ_CHECK(second.read(written.ref()));
      ORV_FUZZ_CHECK(second.ssrc == first.ssrc && second.ntpTimestamp == first.ntpTimestamp &&
                     second.rtpTimestamp == first.rtpTimestamp && second.packetCount == first.packetCount &&
                     second.octetCount == first.octetCount && second.blockCount == first.blockCount);
      ORV_FUZZ_CHECK(sameBlocks(first.blocks, second.blocks, first.blockCount));
      break;
    }
    case ReceiverReportType: {
      ReceiverReport first;
      if (!first.read(packet)) return;
      first.write(written);
      ReceiverReport second;
      ORV_FUZZ_CHECK(second.read(written.ref()));
      ORV_FUZZ_CHECK(second.ssrc == first.ssrc && second.blockCount == first.blockCount);
      ORV_FUZZ_CHECK(sameBlocks(first.blocks, second.blocks, first.blockCount));
      break;
    }
    case PayloadFeedbackType: {
      PayloadFeedback first;
      if (!first.read(packet)) return;
      first.write(written);
      PayloadFeedback second;
      ORV_FUZZ_CHECK(second.read(written.ref()));
      ORV_FUZZ_CHECK(second.senderSsrc == first.senderSsrc && second.mediaSsrc == first.mediaSsrc &&
                     second.feedbackType == first.feedbackType);
      break;
    }
    default:
      break;
  }
  if (!written.empty()) ORV_FUZZ_CHECK(isRtcp(written.ref()));
}

void checkStatistics(Bytes input) {
  SourceStatistics source(1);
  LossStatistics loss(1, 20);
  for (orv::i32 at = 0; at + 4 <= input.size(); at += 4) {
    const u16 sequence = static_cast<u16>(input[at] << 8 | input[at + 1]);
    const double transit = input[at + 2] * 16.0;
    if (at == 0) {
      source.init(sequence, transit);
    } else {
      (void)source.update(sequence, transit);
    }
    ORV_FUZZ_CHECK(source.extendedMaximum == source.cycles * 65536 + source.maxSequence);
    ORV_FUZZ_CHECK(source.jitter >= 0 && source.jitter < 1000);
    const u32 expiredBefore = loss.expired;
    loss.update(source.extendedMaximum - (input[at + 3] & 0x7F), input[at + 3] >> 6 & 3);
    ORV_FUZZ_CHECK(loss.lost + loss.discarded <= loss.expired);
    ORV_FUZZ_CHECK(loss.expired == expiredBefore || loss.expired == expiredBefore + LossStatistics::kSlide);
  }
  (void)source.makeReportBlock();
  VoipMetrics metrics;
  loss.voipMetrics(metrics);
  ORV_FUZZ_CHECK(metrics.lossRate <= 255 && metrics.burstDensity <= 255 && metrics.gapDensity <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const Bytes input(data, static_cast<orv::i32>(size));
  (void)isRtcp(input);
  CompoundReader reader(input);
  Bytes packet;
  orv::i32 walked = 0;
  while (reader.next(packet)) {
    ORV_FUZZ_CHECK(packet.data() == data + walked);
    ORV_FUZZ_CHECK(packet.size() >= 4 && packet.size() % 4 == 0);
    walked += packet.size();
    ORV_FUZZ_CHECK(walked <= input.size() && reader.rest().size() == input.size() - walked);
    ORV_FUZZ_CHECK((packet[0] & 0xC0) == 0x80);
    checkPacket(packet);
    // Every reader alone, on every packet, whatever its type.
    (void)SenderReport().read(packet);
    (void)ReceiverReport().read(packet);
    (void)PayloadFeedback().read(packet);
  }
  checkStatistics(input);
  return 0;
}
