// The send path of the RTP network against real peers: two networks with
// SDES keys on the in-memory UDP fabric in virtual time, whose capture
// libsrtp2 decrypts and tshark dissects (ports, report intervals, report
// contents, an RFC 4733 digit, nothing malformed); a libsrtp2 peer on real
// loopback sockets that decrypts our stream and whose stream reaches our
// sink; and the gates of the send path (keys required, keep-alives, FIR).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_Capture.h"
#include "Rtp_MediaSinksDoubles.h"
#include "Rtp_Network.h"
#include "Rtp_UdpFabric.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::network::address;
using Settings::KeyExchangeMode;

constexpr u32 kSendProfile = 1;  // AES_CM_128_HMAC_SHA1_80
constexpr u32 kSendEventPayloadType = 101;
constexpr u32 kSendPortMin = 20000;
constexpr u32 kSendPortMax = 20999;

std::string sendPeerPython() {
  return orv::testing_support::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string sendPeerScript(const char* name) {
  return std::string(SIPLIB_TEST_PEERS_DIR) + "/" + name;
}

address sendLoopback(u16 port) {
  return address::parse("127.0.0.1", port);
}

// Master key and salt of one direction, made from a seed byte.
std::vector<u8> sendMaster(u8 seed) {
  std::vector<u8> bytes(30);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(seed + 7 * i);
  return bytes;
}

std::string sendHex(const std::vector<u8>& bytes) {
  return orv::testing_support::to_hex(orv::array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())));
}

std::unique_ptr<NetworkSrtp::Keys> sendKeys(u8 local, u8 remote) {
  std::unique_ptr<NetworkSrtp::Keys> keys = NetworkSrtp::Keys::forProfile(kSendProfile);
  const std::vector<u8> ours = sendMaster(local);
  const std::vector<u8> theirs = sendMaster(remote);
  keys->localMasterKey.append(ours.data(), 16);
  keys->localMasterSalt.append(ours.data() + 16, 14);
  keys->remoteMasterKey.append(theirs.data(), 16);
  keys->remoteMasterSalt.append(theirs.data() + 16, 14);
  return keys;
}

// A packet sink that the socket threads may write while the test reads.
struct SendLockedSink final : IPacketSink {
  std::mutex lock;
  Doubles::RecordingPacketSink packets;

  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    std::lock_guard<std::mutex> hold(lock);
    packets.packetSinkWrite(packet);
  }
  std::vector<Doubles::RecordingPacketSink::Packet> copy() {
    std::lock_guard<std::mutex> hold(lock);
    return packets.packets;
  }
};

// One stream with its network.
struct SendSide {
  SessionSharedState session{{}};
  StreamSharedState stream;
  SendLockedSink sink;
  std::unique_ptr<Network> network;

  SendSide(UdpSocketContext& sockets, orv::random::uniform::generator& random, u32 ssrc, const NetworkSettings& settings) {
    stream.name = orv::string("audio ");
    stream.ourSsrc = ssrc;
    stream.payloadType = 0;
    stream.telephoneEventPayloadType = kSendEventPayloadType;
    session.audioStream = &stream;
    NetworkServices services;
    services.session = &session;
    services.sockets = &sockets;
    services.bindInterfaces.push_back(sendInterface());
    services.random = &random;
    network = std::make_unique<Network>(services, settings, stream, sink, true);
  }
  ~SendSide() { network.reset(); }

  static orv::network::interface_info sendInterface() {
    orv::network::interface_info info;
    info.name = orv::string("lo");
    info.address = sendLoopback(0);
    info.kind = orv::network::interface_kind::loopback;
    info.flags = orv::network::interface_flags::up | orv::network::interface_flags::loopback;
    return info;
  }
  Network::AddressPair local(bool mux) const {
    const u16 port = network->rtpPort();
    return {sendLoopback(port), sendLoopback(static_cast<u16>(mux ? port : port + 1))};
  }
  bool isState(Network::State state) const { return network->networkState() == state; }
  void sendPayload(u32 timestamp, u8 fill) {
    const u8 payload[20] = {fill, fill, fill, fill, fill, fill, fill, fill, fill, fill,
                            fill, fill, fill, fill, fill, fill, fill, fill, fill, fill};
    network->sender().payloadSinkWrite(orv::array_const_ref<u8>(payload, 20), timestamp, false);
  }
};

NetworkSettings sendSettings() {
  NetworkSettings settings;
  settings.rtpPortMin = kSendPortMin;
  settings.rtpPortMax = kSendPortMax;
  settings.cname = orv::string("send-test@127.0.0.1");
  settings.eventVolume = 10;
  return settings;
}

// Two networks on the fabric in virtual time.
struct SendFabricPair {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  Testing::UdpFabric fabric{11};
  UdpSocketContext sockets;
  orv::random::uniform::generator random{4711};
  std::unique_ptr<SendSide> a;
  std::unique_ptr<SendSide> b;

  explicit SendFabricPair(const NetworkSettings& settings = sendSettings()) {
    sockets.backendFactory = fabric.backendFactory();
    a = std::make_unique<SendSide>(sockets, random, 0xA0A0A0A0, settings);
    b = std::make_unique<SendSide>(sockets, random, 0xB0B0B0B0, settings);
    for (int i = 0; i < 100 && !(a->isState(Network::State::Ready) && b->isState(Network::State::Ready)); ++i) {
      clock.run_for(10);
    }
    EXPECT_TRUE(a->isState(Network::State::Ready));
    EXPECT_TRUE(b->isState(Network::State::Ready));
  }
  ~SendFabricPair() {
    a.reset();
    b.reset();
  }
  // Both started with SDES keys (or none) and rtcp-mux on or off.
  void start(bool mux, bool sdes) {
    a->network->start(a->local(mux), b->local(mux), mux, NetworkDtls::Mode::Unspecified, {},
                      sdes ? sendKeys(1, 2) : nullptr);
    b->network->start(b->local(mux), a->local(mux), mux, NetworkDtls::Mode::Unspecified, {},
                      sdes ? sendKeys(2, 1) : nullptr);
    clock.run_for(0);
  }
  std::vector<Testing::FabricDatagram> sentFrom(const SendSide& side) const {
    std::vector<Testing::FabricDatagram> out;
    for (const Testing::FabricDatagram& datagram : fabric.sent()) {
      if (datagram.from.port == side.network->rtpPort() || datagram.from.port == side.network->rtpPort() + 1) {
        out.push_back(datagram);
      }
    }
    return out;
  }
};

// ---------------------------------------------------------------------------

struct SendTsharkRow {
  double time = 0;
  u32 sourcePort = 0;
  u32 destinationPort = 0;
  std::string rtcpTypes;
  std::string payloadType;
  std::string marker;
  std::string sequence;
  std::string timestamp;
  std::string eventEnd;
  std::string eventDuration;
  std::string problems;  // malformed or expert error
};

std::vector<SendTsharkRow> sendDissect(const std::string& capture, const SendFabricPair& pair, bool mux) {
  std::string decodeAs;
  for (const SendSide* side : {pair.a.get(), pair.b.get()}) {
    const u32 port = side->network->rtpPort();
    decodeAs += " -d udp.port==" + std::to_string(port) + ",rtp";
    if (!mux) decodeAs += " -d udp.port==" + std::to_string(port + 1) + ",rtcp";
  }
  // Under rtcp-mux tshark's RTP dissector hands RTCP packet types on by
  // itself (RFC 5761).
  const auto result = orv::testing_support::run_command(
      "(tshark -n -r " + orv::testing_support::shell_quote(capture) + decodeAs +
      " -o rtp.rfc2198_payload_type:99 -o rtpevent.event_payload_type_value:" + std::to_string(kSendEventPayloadType) +
      " -T fields -E separator=';' -e frame.time_relative -e udp.srcport -e udp.dstport -e rtcp.pt"
      " -e rtp.p_type -e rtp.marker -e rtp.seq -e rtp.timestamp -e rtpevent.end_of_event -e rtpevent.duration"
      " -e _ws.malformed -e _ws.expert.severity 2>/dev/null)");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::vector<SendTsharkRow> rows;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ';')) f.push_back(field);
    f.resize(12);
    if (f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) {
      ADD_FAILURE() << "tshark: " << line;
      continue;
    }
    SendTsharkRow row;
    row.time = std::stod(f[0]);
    row.sourcePort = static_cast<u32>(std::stoul(f[1]));
    row.destinationPort = static_cast<u32>(std::stoul(f[2]));
    row.rtcpTypes = f[3];
    row.payloadType = f[4];
    row.marker = f[5];
    row.sequence = f[6];
    row.timestamp = f[7];
    row.eventEnd = f[8];
    row.eventDuration = f[9];
    // Severity 8388608 is "error"; notes and chats are fine.
    row.problems = f[10] + (f[11].find("8388608") != std::string::npos ? "error" : "");
    rows.push_back(row);
  }
  return rows;
}

// Two SDES-keyed networks talk for 30 virtual seconds; A sends audio and
// one digit, B only listens and reports with the VoIP metrics block.
// libsrtp2 removes SRTP/SRTCP from the capture, tshark reads the result.
TEST(NetworkSend, TwoSdesNetworksAsLibsrtpAndTsharkSeeThem) {
  ORV_REQUIRE_TOOL("tshark");
  for (const bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "rtcp-mux" : "RTCP at the next port");
    SendFabricPair pair;
    pair.start(mux, true);
    {
      std::lock_guard<RankedMutex> hold(pair.b->stream.lock);
      pair.b->stream.voipMetrics = std::make_unique<Rtcp::LossStatisticsSlot>();
      pair.b->stream.voipMetrics->install(orv::auto_ptr<Rtcp::LossStatistics>(new Rtcp::LossStatistics(0xA0A0A0A0, 20)));
    }
    // 30 s of 20 ms frames; a digit from 2.0 s: five packets, then three
    // end packets (the final packet repeated twice, RFC 4733 section 2.5.1.4).
    u32 timestamp = 0;
    for (int frame = 0; frame < 1500; ++frame, timestamp += 160) {
      if (frame >= 100 && frame < 105) {
        pair.a->network->payloadSender().writeEvent(timestamp, 5, false);
      } else if (frame >= 105 && frame < 108) {
        pair.a->network->payloadSender().writeEvent(100 * 160 + 5 * 160, 5, true);
      } else {
        pair.a->sendPayload(timestamp, static_cast<u8>(frame));
      }
      pair.clock.run_for(20);
    }

    orv::testing_support::temp_folder folder;
    Testing::PcapWriter writer;
    const i64 origin = pair.fabric.sent().empty() ? 0 : pair.fabric.sent().front().sentAtMs;
    for (const Testing::FabricDatagram& d : pair.fabric.sent()) writer.add(d.from, d.to, d.bytes.ref(), d.sentAtMs - origin);
    orv::testing_support::put_file(folder.at("srtp.pcap"), writer.file());

    std::string keys;
    for (const auto& [side, seed] : {std::pair{pair.a.get(), u8{1}}, std::pair{pair.b.get(), u8{2}}}) {
      const u32 port = side->network->rtpPort();
      keys += " " + std::to_string(port) + "=" + sendHex(sendMaster(seed));
      keys += " " + std::to_string(port + 1) + "=" + sendHex(sendMaster(seed));
    }
    const auto decrypted = orv::testing_support::run_command(
        sendPeerPython() + " " + orv::testing_support::shell_quote(sendPeerScript("srtp_capture_decrypt.py")) + " " +
        std::to_string(kSendProfile) + " " + orv::testing_support::shell_quote(folder.at("srtp.pcap")) + " " +
        orv::testing_support::shell_quote(folder.at("plain.pcap")) + keys + " 2>&1");
    if (decrypted.exit_code == 3) ORV_MISSING_TOOL("python3-pylibsrtp");
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.output;

    const std::vector<SendTsharkRow> rows = sendDissect(folder.at("plain.pcap"), pair, mux);
    ASSERT_GT(rows.size(), 1400u);
    std::map<u32, std::vector<double>> reportTimes;  // by sending RTP port
    std::map<u32, std::vector<std::string>> reportTypes;
    std::vector<SendTsharkRow> events;
    for (const SendTsharkRow& row : rows) {
      SCOPED_TRACE(testing::Message() << "at " << row.time << " from " << row.sourcePort);
      EXPECT_EQ(row.problems, "");
      const bool fromA = row.sourcePort / 2 == pair.a->network->rtpPort() / 2u;
      const u32 rtpPort = fromA ? pair.a->network->rtpPort() : pair.b->network->rtpPort();
      EXPECT_EQ(rtpPort % 2, 0u);
      EXPECT_GE(rtpPort, kSendPortMin);
      EXPECT_LE(rtpPort + 1, kSendPortMax);
      if (!row.rtcpTypes.empty()) {
        EXPECT_EQ(row.sourcePort, mux ? rtpPort : rtpPort + 1);
        reportTimes[rtpPort].push_back(row.time);
        reportTypes[rtpPort].push_back(row.rtcpTypes);
        continue;
      }
      EXPECT_TRUE(fromA);
      EXPECT_EQ(row.sourcePort, rtpPort);
      if (row.payloadType == std::to_string(kSendEventPayloadType)) events.push_back(row);
    }

    // Reports: the start report, then one every 2.5-7.5 s.
    const u32 portA = pair.a->network->rtpPort();
    const u32 portB = pair.b->network->rtpPort();
    for (const u32 port : {portA, portB}) {
      SCOPED_TRACE(port);
      const std::vector<double>& times = reportTimes[port];
      ASSERT_GE(times.size(), 5u);
      for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 2.5 - 1e-6);
        EXPECT_LE(times[i] - times[i - 1], 7.5 + 1e-6);
      }
    }
    // A starts with RR and SDES before its first RTP packet, then sends
    // sender reports; B never sends RTP: receiver reports with the XR block.
    EXPECT_EQ(reportTypes[portA].front(), "201,202");
    for (size_t i = 1; i < reportTypes[portA].size(); ++i) EXPECT_EQ(reportTypes[portA][i], "200,202");
    EXPECT_EQ(reportTypes[portB].front(), "201,202");
    for (size_t i = 1; i < reportTypes[portB].size(); ++i) EXPECT_EQ(reportTypes[portB][i], "201,207,202");

    // The digit: eight packets with the first one's timestamp, the marker on
    // the first only, three end packets with one final duration.
    ASSERT_EQ(events.size(), 8u);
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].timestamp, std::to_string(100 * 160));
      EXPECT_EQ(events[i].marker, i == 0 ? "1" : "0");
      EXPECT_EQ(events[i].eventEnd, i >= 5 ? "1" : "0");
      EXPECT_EQ(events[i].eventDuration, std::to_string(i < 5 ? (i == 0 ? 1 : i * 160) : 5 * 160));
      if (i > 0) {
        EXPECT_EQ(std::stoul(events[i].sequence), (std::stoul(events[i - 1].sequence) + 1) % 65536);
      }
    }
  }
}

// ---------------------------------------------------------------------------

bool sendIsRtcp(const Testing::FabricDatagram& datagram) {
  return Rtcp::isRtcp(datagram.bytes.ref());
}

// DTLS "Required" on A, whose handshake never starts: nothing of A's leaves
// in the clear, neither media, events, keep-alives nor reports. Once SDES
// keys arrive, media flows protected, until the keys' packet lifetime ends.
TEST(NetworkSend, NothingInTheClearWhileRequiredKeysAreMissing) {
  NetworkSettings settings = sendSettings();
  settings.dtlsMode = KeyExchangeMode::Required;
  SendFabricPair pair(settings);
  pair.start(false, false);
  SendSide& a = *pair.a;
  EXPECT_TRUE(a.isState(Network::State::Started));
  EXPECT_FALSE(a.network->sender().payloadSinkIsReady());
  const u8 silence[3] = {0xF8, 0xFF, 0xFE};
  for (u32 n = 0; n < 1000; ++n) {  // 20 virtual seconds
    a.sendPayload(160 * n, 0x55);
    a.network->writeKeepAlive(false, 160 * n, orv::array_const_ref<u8>(silence, 3), n % 100 == 0);
    a.network->payloadSender().writeEvent(160 * n, 1, n % 10 == 9);
    pair.clock.run_for(20);
  }
  EXPECT_TRUE(pair.sentFrom(a).empty());

  std::unique_ptr<NetworkSrtp::Keys> keys = sendKeys(1, 2);
  keys->maxSrtpPackets = 3;
  a.network->startOrUpdate(a.local(false), pair.b->local(false), false, NetworkDtls::Mode::Unspecified, {},
                           std::move(keys));
  pair.clock.run_for(0);
  EXPECT_TRUE(a.network->sender().payloadSinkIsReady());
  for (u32 n = 0; n < 10; ++n) {
    a.sendPayload(1000000 + 160 * n, 0x55);
    pair.clock.run_for(20);
  }
  // Exhausted keys stop the sending but not the encoder.
  EXPECT_TRUE(a.network->sender().payloadSinkIsReady());
  pair.clock.run_for(10000);
  u32 rtp = 0;
  for (const Testing::FabricDatagram& datagram : pair.sentFrom(a)) {
    if (sendIsRtcp(datagram)) continue;
    ++rtp;
    // Protected: the payload's bytes never show.
    EXPECT_EQ(datagram.bytes.size(), 12 + 20 + 10);
    EXPECT_NE(datagram.bytes[12], 0x55);
  }
  EXPECT_EQ(rtp, 3u);
  {
    std::lock_guard<RankedMutex> hold(a.stream.lock);
    EXPECT_EQ(a.stream.rtpPacketsSent, 3u);
    EXPECT_EQ(a.stream.payloadOctetsSent, 60u);
  }
}

// Keep-alives go out only after more than 10 s without media or when
// forced, never twice for one timestamp; a local key-frame request sends a
// FIR at once and a report with a PLI from the logic thread, both on the
// RTP socket under rtcp-mux.
TEST(NetworkSend, KeepAlivesAndKeyFrameRequests) {
  SendFabricPair pair;
  pair.start(true, false);
  SendSide& a = *pair.a;
  SendSide& b = *pair.b;
  b.sendPayload(0, 1);
  b.sendPayload(160, 2);  // A learns B's SSRC
  a.sendPayload(0, 7);
  pair.clock.run_for(20);
  const u8 silence[3] = {0xF8, 0xFF, 0xFE};
  const orv::array_const_ref<u8> keepAlive(silence, 3);
  auto rtpFromA = [&] {
    u32 count = 0;
    for (const Testing::FabricDatagram& datagram : pair.sentFrom(a)) count += !sendIsRtcp(datagram);
    return count;
  };
  EXPECT_EQ(rtpFromA(), 1u);
  a.network->writeKeepAlive(false, 160, keepAlive, false);
  pair.clock.run_for(10960);  // 10.98 s after the media packet
  a.network->writeKeepAlive(false, 320, keepAlive, false);
  EXPECT_EQ(rtpFromA(), 1u) << "within 10 whole seconds of the last packet";
  pair.clock.run_for(20);
  a.network->writeKeepAlive(false, 480, keepAlive, false);
  EXPECT_EQ(rtpFromA(), 2u);
  a.network->writeKeepAlive(false, 480, keepAlive, true);
  EXPECT_EQ(rtpFromA(), 2u) << "the last timestamp again";
  a.network->writeKeepAlive(false, 640, keepAlive, true);
  EXPECT_EQ(rtpFromA(), 3u);
  a.network->writeKeepAlive(false, 0, orv::array_const_ref<u8>(), true);
  EXPECT_EQ(rtpFromA(), 3u) << "an empty keep-alive";

  pair.fabric.clearSent();
  {
    std::lock_guard<RankedMutex> hold(a.stream.lock);
    a.stream.localKeyFrameRequest = true;
  }
  a.network->writeKeepAlive(false, 640, keepAlive, false);
  std::vector<Testing::FabricDatagram> sent = pair.sentFrom(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from.port, a.network->rtpPort());
  EXPECT_EQ(orv::testing_support::to_hex(sent[0].bytes.ref()), "80c00001a0a0a0a0");
  pair.clock.run_for(0);
  sent = pair.sentFrom(a);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].from.port, a.network->rtpPort());
  Rtcp::CompoundReader reader(sent[1].bytes.ref());
  Rtcp::Bytes packet;
  std::vector<u32> types;
  while (reader.next(packet)) {
    types.push_back(Rtcp::packetType(packet));
    if (Rtcp::packetType(packet) == Rtcp::SenderReportType) {
      Rtcp::SenderReport report;
      ASSERT_TRUE(report.read(packet));
      EXPECT_EQ(report.packetCount, 3u);
      EXPECT_EQ(report.octetCount, 20u + 3 + 3);
      ASSERT_EQ(report.blockCount, 1u);
      EXPECT_EQ(report.blocks[0].ssrc, 0xB0B0B0B0u);
    }
    if (Rtcp::packetType(packet) == Rtcp::PayloadFeedbackType) {
      Rtcp::PayloadFeedback feedback;
      ASSERT_TRUE(feedback.read(packet));
      EXPECT_EQ(feedback.feedbackType, Rtcp::kPictureLossIndication);
      EXPECT_EQ(feedback.senderSsrc, 0xA0A0A0A0u);
      EXPECT_EQ(feedback.mediaSsrc, 0xB0B0B0B0u);
    }
  }
  EXPECT_EQ(types, (std::vector<u32>{200, 202, 206}));
  a.network->writeKeepAlive(false, 640, keepAlive, false);
  pair.clock.run_for(0);
  EXPECT_EQ(pair.sentFrom(a).size(), 2u) << "one request, one FIR and one PLI";
}

// An event cut short by stop() does not continue after the next start: the
// first packet then starts a new event (marker, its own timestamp), while
// sequence numbers run on.
TEST(NetworkSend, EventsStartAfreshWhenTheNetworkStartsAgain) {
  SendFabricPair pair;
  pair.start(false, false);
  SendSide& a = *pair.a;
  for (u32 n = 0; n < 4; ++n) a.sendPayload(160 * n, 9);  // past the forced markers
  a.network->payloadSender().writeEvent(1000, 3, false);
  a.network->payloadSender().writeEvent(1160, 3, false);
  a.network->stop();
  a.network->start(a.local(false), pair.b->local(false), false, NetworkDtls::Mode::Unspecified, {}, nullptr);
  a.network->payloadSender().writeEvent(5000, 4, false);
  pair.clock.run_for(0);
  std::vector<Testing::FabricDatagram> events;
  for (const Testing::FabricDatagram& datagram : pair.sentFrom(a)) {
    if (!sendIsRtcp(datagram) && (datagram.bytes[1] & 0x7F) == kSendEventPayloadType) events.push_back(datagram);
  }
  ASSERT_EQ(events.size(), 3u);
  const std::string hex = orv::testing_support::to_hex(events[2].bytes.ref());
  // Marker, the next sequence number, timestamp 5000 (0x1388), event 4.
  EXPECT_EQ(hex.substr(0, 4), "80e5");
  EXPECT_EQ((events[2].bytes[2] << 8 | events[2].bytes[3]), ((events[1].bytes[2] << 8 | events[1].bytes[3]) + 1) & 0xFFFF);
  EXPECT_EQ(hex.substr(8, 8), "00001388");
  EXPECT_EQ(hex.substr(24, 8), "040a0001");
}

// ---------------------------------------------------------------------------

// libsrtp2 on real loopback sockets: it decrypts what our SDES-keyed network
// sends (RTP and the start report), and the stream it protects reaches our
// packet sink.
TEST(NetworkSend, LibsrtpPeerOnLoopbackBothWays) {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator socketLayer;
  UdpSocketContext sockets;
  sockets.socketLayer = &socketLayer;
  orv::random::uniform::generator random{99};
  NetworkSettings settings = sendSettings();
  const u16 free = orv::testing_support::unused_loopback_udp_port();
  settings.rtpPortMin = free & ~1u;
  settings.rtpPortMax = std::min<u32>(settings.rtpPortMin + 2000, 65535);
  SendSide side(sockets, random, 0x0C0C0C0C, settings);
  for (int i = 0; i < 100 && !side.isState(Network::State::Ready); ++i) clock.run_for(10);
  ASSERT_TRUE(side.isState(Network::State::Ready));

  orv::testing_support::temp_folder folder;
  constexpr int kPeerPackets = 10;
  orv::testing_support::spawned_tool peer(
      {sendPeerPython(), sendPeerScript("srtp_rtp_peer.py"), std::to_string(kSendProfile), sendHex(sendMaster(3)),
       sendHex(sendMaster(4)), std::to_string(side.network->rtpPort()), std::to_string(kPeerPackets)},
      folder.at("peer"));
  if (!peer.started()) ORV_MISSING_TOOL("python3");
  auto peerLines = [&] {
    std::ifstream in(folder.at("peer"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  u16 peerPort = 0;
  for (int i = 0; i < 500 && peerPort == 0; ++i) {
    const std::vector<std::string> lines = peerLines();
    if (!lines.empty() && lines[0].rfind("port ", 0) == 0) peerPort = static_cast<u16>(std::stoul(lines[0].substr(5)));
    if (peerPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::ifstream in(folder.at("peer"));
    std::string first;
    std::getline(in, first);
    if (peerPort == 0 && first.empty()) {
      peer.stop();
      if (std::system((sendPeerPython() + " -c 'import pylibsrtp' 2>/dev/null").c_str()) != 0) {
        ORV_MISSING_TOOL("python3-pylibsrtp");
      }
    }
  }
  ASSERT_NE(peerPort, 0) << "the libsrtp2 peer did not start";

  side.network->start(side.local(false), {sendLoopback(peerPort), sendLoopback(peerPort)}, false,
                      NetworkDtls::Mode::Unspecified, {}, sendKeys(3, 4));
  clock.run_for(0);
  for (u32 n = 0; n < 5; ++n) side.sendPayload(1000 + 160 * n, static_cast<u8>(0x40 + n));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && side.sink.copy().size() < kPeerPackets - 1) {
    (void)orv::message_loop::wait_and_dispatch_one(10);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines = peerLines();
    int rtp = 0;
    for (const std::string& line : lines) rtp += line.rfind("rtp ", 0) == 0;
    if (rtp >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  peer.stop();

  // Ours, as libsrtp2 decrypted them: the first three carry the marker.
  std::vector<std::string> rtp;
  std::vector<std::string> rtcp;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
    if (line.rfind("rtp ", 0) == 0) rtp.push_back(line);
    if (line.rfind("rtcp ", 0) == 0) rtcp.push_back(line);
  }
  ASSERT_EQ(rtp.size(), 5u);
  for (u32 n = 0; n < 5; ++n) {
    std::istringstream fields(rtp[n]);
    std::string word, sequence, timestamp, payloadType, marker, payload;
    fields >> word >> sequence >> timestamp >> payloadType >> marker >> payload;
    EXPECT_EQ(timestamp, std::to_string(1000 + 160 * n));
    EXPECT_EQ(payloadType, "0");
    EXPECT_EQ(marker, n < 3 ? "1" : "0");
    EXPECT_EQ(payload, sendHex(std::vector<u8>(20, static_cast<u8>(0x40 + n))));
  }
  ASSERT_FALSE(rtcp.empty());
  EXPECT_EQ(rtcp.front(), "rtcp 201,202");

  // Theirs: the first packet of a new source is held until a second one
  // validates it; then every packet reaches the sink in order.
  const auto received = side.sink.copy();
  ASSERT_GE(received.size(), static_cast<size_t>(kPeerPackets - 1));
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].ssrc, 0x5EED0001u);
    EXPECT_EQ(received[i].payload, std::vector<u8>(16, static_cast<u8>(received[i].extendedSequenceNumber)));
  }
}

}  // namespace
}  // namespace Rtp::Private
