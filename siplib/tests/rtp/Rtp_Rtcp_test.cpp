#include "Rtp_Rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp_Capture.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace {

using namespace Rtp::Private::Rtcp;
using orv::testing_support::from_hex;
using orv::testing_support::to_hex;

std::string hexOf(const orv::array<u8>& bytes) {
  return to_hex(bytes.ref());
}

Bytes view(const std::vector<u8>& bytes) {
  return Bytes(bytes.data(), static_cast<i32>(bytes.size()));
}

ReportBlock sampleBlock() {
  ReportBlock block;
  block.ssrc = 0xAABBCCDD;
  block.fractionLost = 25;
  block.cumulativeLost = 0xFFFFFF;  // -1: a duplicate more than expected
  block.extendedHighestSequence = 0x00010001;
  block.jitter = 7;
  block.lastSr = 0x12345678;
  block.delaySinceLastSr = 0x00010000;
  return block;
}

VoipMetrics sampleMetrics() {
  VoipMetrics m;
  m.ssrc = 2;
  m.lossRate = 10;
  m.discardRate = 20;
  m.burstDensity = 30;
  m.gapDensity = 40;
  m.burstDuration = 0x0102;
  m.gapDuration = 0x0304;
  m.packetLossConcealment = 1;
  m.jitterBufferAdaptive = 2;
  m.jitterBufferRate = 3;
  m.jitterBufferNominal = 0x10;
  m.jitterBufferMaximum = 0x20;
  m.jitterBufferAbsoluteMaximum = 0x30;
  return m;
}

// One packet of every kind the network sends, with its exact bytes
// (RFC 3550 section 6.4 and 6.5, RFC 4585 section 6.1, RFC 2032 section
// 5.2.1, RFC 3611 section 4.7).
struct WrittenCase {
  const char* name;
  void (*write)(orv::array<u8>& out);
  const char* hex;
};

const WrittenCase kWritten[] = {
    {"receiver report with one block",
     [](orv::array<u8>& out) {
       ReceiverReport rr;
       rr.ssrc = 0x11223344;
       rr.blockCount = 1;
       rr.blocks[0] = sampleBlock();
       rr.write(out);
     },
     "81c90007 11223344 aabbccdd 19ffffff 00010001 00000007 12345678 00010000"},
    {"sender report without blocks",
     [](orv::array<u8>& out) {
       SenderReport sr;
       sr.ssrc = 1;
       sr.ntpTimestamp = 0x0102030405060708;
       sr.rtpTimestamp = 0x0A0B0C0D;
       sr.packetCount = 100;
       sr.octetCount = 16000;
       sr.write(out);
     },
     "80c80006 00000001 01020304 05060708 0a0b0c0d 00000064 00003e80"},
    {"source description with a 5-byte CNAME",
     [](orv::array<u8>& out) {
       SourceDescription sdes;
       sdes.chunkCount = 1;
       sdes.chunks[0].ssrc = 0x11223344;
       sdes.chunks[0].items[0] = orv::string("alice");
       sdes.write(out);
     },
     "81ca0003 11223344 0105616c 69636500"},
    {"picture loss indication",
     [](orv::array<u8>& out) { PayloadFeedback{1, 2, kPictureLossIndication}.write(out); },
     "81ce0002 00000001 00000002"},
    {"full intra request", [](orv::array<u8>& out) { FullIntraRequest{5}.write(out); }, "80c00001 00000005"},
    {"extended report with a VoIP metrics block and a skipped one",
     [](orv::array<u8>& out) {
       ExtendedReport xr;
       xr.senderSsrc = 1;
       xr.records.push_back(sampleMetrics());
       VoipMetrics skipped;
       skipped.skip = true;
       xr.records.push_back(skipped);
       xr.write(out);
     },
     "80cf000a 00000001 07000008 00000002 0a141e28 01020304 00000000 7f7f7f10 7f7f7f7f 63000010 00200030"},
};

TEST(RtcpWriters, WriteExactBytes) {
  for (const WrittenCase& c : kWritten) {
    SCOPED_TRACE(c.name);
    orv::array<u8> out;
    c.write(out);
    EXPECT_EQ(hexOf(out), to_hex(orv::testing_support::bytes_of(from_hex(c.hex))));
    // The length field covers the whole packet.
    ASSERT_GE(out.size(), 4);
    EXPECT_EQ((out[2] << 8 | out[3]) * 4 + 4, out.size());
  }
}

TEST(RtcpWriters, CompoundPacketKeepsEachLengthField) {
  orv::array<u8> out;
  for (const WrittenCase& c : kWritten) c.write(out);
  CompoundReader reader(out.ref());
  Bytes packet;
  std::vector<u32> types;
  while (reader.next(packet)) types.push_back(packetType(packet));
  EXPECT_EQ(types, (std::vector<u32>{201, 200, 202, 206, 192, 207}));
  EXPECT_EQ(reader.rest().size(), 0);
}

TEST(RtcpWriters, FinishPacketPadsWithThePadCount) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"", "80cc0000"},
      {"aa", "a0cc0001 aa030303"},
      {"aabb", "a0cc0001 aabb0202"},
      {"aabbcc", "a0cc0001 aabbcc01"},
      {"aabbccdd", "80cc0001 aabbccdd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    orv::array<u8> out;
    out.push_back(0x55);  // the packet need not start the array
    const std::vector<u8> header = from_hex(std::string("80cc0000") + c.body);
    out.append(header.data(), static_cast<i32>(header.size()));
    finishPacket(out, 1);
    EXPECT_EQ(hexOf(out), "55" + to_hex(orv::testing_support::bytes_of(from_hex(c.expected))));
  }
}

TEST(RtcpWriters, SourceDescriptionCutsLongItemsAndLeavesOutEmptyOnes) {
  SourceDescription sdes;
  sdes.chunkCount = 1;
  sdes.chunks[0].ssrc = 7;
  sdes.chunks[0].items[1] = orv::string(std::string(300, 'n').c_str());  // NAME; CNAME empty
  orv::array<u8> out;
  sdes.write(out);
  ASSERT_EQ(out.size(), 268);  // 4 + 4 + 2 + 255 + end item + 2 null octets
  EXPECT_EQ(out[0], 0x81);     // no padding bit: the chunk ends on a word
  EXPECT_EQ(out[2] << 8 | out[3], 66);
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(out[9], 255);
  EXPECT_EQ(out[10 + 254], 'n');
  EXPECT_EQ(out[10 + 255], 0);
}

TEST(RtcpReaders, ReadBackWhatWasWritten) {
  SenderReport sr;
  sr.ssrc = 9;
  sr.ntpTimestamp = 0xE0000000'12345678;
  sr.rtpTimestamp = 160;
  sr.packetCount = 3;
  sr.octetCount = 480;
  sr.blockCount = 2;
  sr.blocks[0] = sampleBlock();
  sr.blocks[1] = sampleBlock();
  sr.blocks[1].ssrc = 1;
  orv::array<u8> out;
  sr.write(out);
  ReceiverReport rr;
  rr.ssrc = 10;
  rr.blockCount = 1;
  rr.blocks[0] = sampleBlock();
  rr.write(out);
  PayloadFeedback{11, 12, kPictureLossIndication}.write(out);

  CompoundReader reader(out.ref());
  Bytes packet;
  ASSERT_TRUE(reader.next(packet));
  SenderReport srRead;
  ASSERT_TRUE(srRead.read(packet));
  EXPECT_EQ(srRead.ssrc, 9u);
  EXPECT_EQ(srRead.ntpTimestamp, sr.ntpTimestamp);
  EXPECT_EQ(srRead.rtpTimestamp, 160u);
  EXPECT_EQ(srRead.packetCount, 3u);
  EXPECT_EQ(srRead.octetCount, 480u);
  ASSERT_EQ(srRead.blockCount, 2u);
  EXPECT_EQ(srRead.blocks[0], sr.blocks[0]);
  EXPECT_EQ(srRead.blocks[1], sr.blocks[1]);

  ASSERT_TRUE(reader.next(packet));
  ReceiverReport rrRead;
  ASSERT_TRUE(rrRead.read(packet));
  EXPECT_EQ(rrRead.ssrc, 10u);
  ASSERT_EQ(rrRead.blockCount, 1u);
  EXPECT_EQ(rrRead.blocks[0], sampleBlock());

  ASSERT_TRUE(reader.next(packet));
  PayloadFeedback pli;
  ASSERT_TRUE(pli.read(packet));
  EXPECT_EQ(pli.senderSsrc, 11u);
  EXPECT_EQ(pli.mediaSsrc, 12u);
  EXPECT_EQ(pli.feedbackType, kPictureLossIndication);
}

// Each packet is given as exactly the bytes the reader may look at (a
// vector of that size), so the sanitizer catches a read past them.
TEST(RtcpReaders, RejectShortAndMistypedPackets) {
  struct Case {
    const char* name;
    const char* hex;
    bool (*read)(Bytes packet);
    bool accepted;
  };
  auto sr = [](Bytes p) { return SenderReport().read(p); };
  auto rr = [](Bytes p) { return ReceiverReport().read(p); };
  auto fb = [](Bytes p) { return PayloadFeedback().read(p); };
  auto rb = [](Bytes p) { return ReportBlock().read(p); };
  const std::string block = "aabbccdd 19ffffff 00010001 00000007 12345678 00010000";
  const std::string srHead = "00000001 01020304 05060708 0a0b0c0d 00000064 00003e80";
  const std::string srBlock = "81c8000c " + srHead + block;
  const std::string srShort = "81c8000c " + srHead + block.substr(0, block.size() - 2);
  const std::string srHead27 = "80c80006 " + srHead.substr(0, srHead.size() - 2);
  const std::string rrTwoBlocksOneGiven = "82c9000d 11223344" + block;
  const std::string blockLong = block + "00";
  const std::string blockShort = block.substr(0, block.size() - 2);
  const Case cases[] = {
      {"sender report with its block", srBlock.c_str(), sr, true},
      {"sender report one byte short of its block", srShort.c_str(), sr, false},
      {"sender report of 27 bytes", srHead27.c_str(), sr, false},
      {"receiver report as sender report", "80c90001 11223344", sr, false},
      {"empty receiver report", "80c90001 11223344", rr, true},
      {"receiver report of 7 bytes", "80c90001 112233", rr, false},
      {"receiver report counting two blocks with one", rrTwoBlocksOneGiven.c_str(), rr, false},
      {"sender report as receiver report", srBlock.c_str(), rr, false},
      {"picture loss indication", "81ce0002 00000001 00000002", fb, true},
      {"feedback of 11 bytes", "81ce0002 00000001 000000", fb, false},
      {"transport feedback as payload feedback", "81cd0002 00000001 00000002", fb, false},
      {"report block of 24 bytes", block.c_str(), rb, true},
      {"report block of 23 bytes", blockShort.c_str(), rb, false},
      {"report block of 25 bytes", blockLong.c_str(), rb, false},
      {"nothing", "", sr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> bytes = from_hex(c.hex);
    EXPECT_EQ(c.read(view(bytes)), c.accepted);
  }
}

TEST(RtcpReaders, TellRtcpFromRtpOnOnePort) {
  struct Case {
    const char* hex;
    bool rtcp;
  };
  const Case cases[] = {
      {"80c80000", true},  {"80c00000", true},  {"80c30000", true},  {"80c40000", false},
      {"80c70000", false}, {"80d10000", true},  {"80d20000", false}, {"40c80000", false},
      {"80c800", false},   {"80000000", false}, {"80e00000", false}, {"bfc90000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    EXPECT_EQ(isRtcp(view(bytes)), c.rtcp);
  }
}

TEST(RtcpReaders, CompoundWalkStopsAtBadVersionOrOverlongLength) {
  struct Case {
    const char* hex;
    int packets;
    int rest;
  };
  const Case cases[] = {
      {"80c90001 11223344 80c90001 11223344", 2, 0},
      {"80c90001 11223344 40c90001 11223344", 1, 8},  // version 1
      {"80c90002 11223344", 0, 8},                      // 12 bytes claimed, 8 there
      {"80c90001 11223344 0000", 1, 2},                 // trailing bytes
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    CompoundReader reader(view(bytes));
    Bytes packet;
    int packets = 0;
    while (reader.next(packet)) ++packets;
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(reader.rest().size(), c.rest);
  }
}

TEST(RtcpFeedbackTrust, OnlyAuthenticatedRtcpActsUnderSrtp) {
  EXPECT_TRUE(mayActOn(Protection::Plain, Authenticated::No));
  EXPECT_TRUE(mayActOn(Protection::Plain, Authenticated::Yes));
  EXPECT_FALSE(mayActOn(Protection::Srtp, Authenticated::No));
  EXPECT_TRUE(mayActOn(Protection::Srtp, Authenticated::Yes));
}

TEST(RtcpFeedbackTrust, KeyFrameRequestsActAtMostEvery500Ms) {
  KeyFrameRequestLimiter limiter;
  struct Step {
    i64 atMs;
    bool admitted;
  };
  const Step steps[] = {{1000, true}, {1001, false}, {1499, false}, {1500, true},
                        {1700, false}, {2000, true},  {5000, true},  {5000, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    EXPECT_EQ(limiter.admit(s.atMs), s.admitted);
  }
}

// tshark, the packet dissector, reads a capture of every packet kind we
// write (as one compound packet on a port decoded as RTCP) and finds nothing
// malformed and no expert error.
TEST(RtcpWriters, TsharkDissectsEveryPacketKindCleanly) {
  ORV_REQUIRE_TOOL("tshark");
  orv::testing_support::temp_folder folder;
  const std::string capture = folder.at("rtcp.pcap");

  Rtp::Testing::PcapWriter writer;
  const orv::network::address from = orv::network::address::parse("127.0.0.1", 5000);
  const orv::network::address to = orv::network::address::parse("127.0.0.1", 5001);
  orv::i64 seconds = 1700000000;
  for (const WrittenCase& c : kWritten) {
    orv::array<u8> rtcp;
    // Every packet goes in a compound led by a report (RFC 3550 section
    // 6.1), as the network sends it.
    kWritten[0].write(rtcp);
    if (c.write != kWritten[0].write) c.write(rtcp);
    writer.add(from, to, rtcp.ref(), seconds++ * 1000);
  }
  orv::testing_support::put_file(capture, writer.file());

  // One line per frame: the packet types, anything malformed, the expert
  // severities, and the VoIP metrics as tshark reads them.
  const auto dissected = orv::testing_support::run_command(
      "(tshark -n -r " + orv::testing_support::shell_quote(capture) +
      " -d udp.port==5001,rtcp -T fields -E separator=';' -e rtcp.pt -e _ws.malformed -e _ws.expert.severity"
      " -e rtcp.xr.voipmetrics.burstduration -e rtcp.xr.voipmetrics.gapduration -e rtcp.xr.voipmetrics.gmin"
      " 2>/dev/null)");
  ASSERT_EQ(dissected.exit_code, 0) << dissected.output;
  EXPECT_EQ(dissected.output,
            "201;;;;;\n"
            "201,200;;;;;\n"
            "201,202;;;;;\n"
            "201,206;;;;;\n"
            "201,192;;;;;\n"
            "201,207;;;258;772;16\n");
}

}  // namespace
