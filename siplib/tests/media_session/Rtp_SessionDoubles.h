// Rtp_SessionDoubles.h: what media session tests put behind the session's
// seams: codec descriptions with fixed rtpmap texts, a stream network on
// fixed loopback-documentation addresses with a DTLS fingerprint and a ZRTP
// hash that records its starts, updates and stops (its state, candidates,
// errors and reports set by the test), a factory of such networks, a media
// I/O that records the I/O sessions it makes, and settings with the codec
// lists the tables use.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Rtp_Context.h"
#include "Rtp_MediaSinksDoubles.h"
#include "Rtp_Session.h"
#include "Rtp_SessionNetwork.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_SessionSettings.h"
#include "orv_message.h"
#include "orv_net_interface_detector_platform.h"

namespace Rtp::Doubles {

class TableCodec final : public Bridge::ICommonCodecInfo {
 public:
  TableCodec(const char* payload, const char* rtpmap, u32 clockRate) {
    description.defaultPayloadType = payload;
    description.rtpmapEncoding = rtpmap;
    description.clockRate = clockRate;
    description.sampleRate = clockRate;
  }
  void formatFmtp(const Bridge::CodecParameters&, Bridge::IFmtpWriter&) const override {}
  u32 parseFmtp(Bridge::CodecParameters& parameters, const orv::sdp::media_description&,
                orv::string_const_ref) const override {
    return parameters.frameLengthMs;
  }
};

// PCMU 0, PCMA 8, iLBC 102, Opus 103; video H261 31, MPV 32, H264 96.
inline std::shared_ptr<Context> tableContext(orv::network::communicator2* communicator = nullptr) {
  CodecInfoList audio;
  audio.push_back(std::make_unique<TableCodec>("0", "PCMU/8000", 8000));
  audio.push_back(std::make_unique<TableCodec>("8", "PCMA/8000", 8000));
  audio.push_back(std::make_unique<TableCodec>("102", "iLBC/8000", 8000));
  audio.push_back(std::make_unique<TableCodec>("103", "opus/48000", 48000));
  CodecInfoList video;
  video.push_back(std::make_unique<TableCodec>("31", "H261/90000", 90000));
  video.push_back(std::make_unique<TableCodec>("32", "MPV/90000", 90000));
  video.push_back(std::make_unique<TableCodec>("96", "H264/90000", 90000));
  return Context::create(communicator, std::move(audio), std::move(video));
}

using Mode = Settings::KeyExchangeMode;

// Audio PCMU, PCMA, iLBC; video MPV, H261; the two 128-bit SDES suites.
inline std::unique_ptr<Settings::Session> tableSettings(Mode sdes, Mode dtls, Mode zrtp) {
  auto settings = std::make_unique<Settings::Session>();
  for (Settings::SessionSrtp* srtp : {&settings->OutgoingSrtp, &settings->IncomingSrtp}) {
    srtp->Sdes.Mode = sdes;
    srtp->Sdes.CryptoSuites = {{"AES_CM_128_HMAC_SHA1_80", true}, {"AES_CM_128_HMAC_SHA1_32", true}};
    srtp->Dtls.Mode = dtls;
    srtp->Zrtp.Mode = zrtp;
  }
  settings->PerNetworkType.Wifi.Codecs.Audio = {"0", "8", "102"};
  settings->PerNetworkType.Wifi.Codecs.Video = {"32", "31"};
  settings->CName = "table@example.invalid";
  return settings;
}

class FakeNetwork final : public Private::SessionNetwork {
 public:
  explicit FakeNetwork(u16 rtpPort, u32 roleState = 0) : roleState_(roleState) {
    rtp_.ipv4 = 0xC0000201;  // 192.0.2.1
    rtp_.port = rtpPort;
    rtcp_ = rtp_;
    rtcp_.port = static_cast<u16>(rtpPort + 1);
  }
  u32 state() const override { return state_; }
  orv::network::address defaultLocalRtpAddress() const override { return rtp_; }
  orv::network::address defaultLocalRtcpAddress() const override { return rtcp_; }
  Private::NetworkType networkType(const orv::network::address&) const override { return Private::NetworkType::Wifi; }
  orv::sdp::fingerprint localFingerprint() const override {
    orv::sdp::fingerprint value;
    value.hash_function = "sha-256";
    value.value = "4AADB9B13F82183B540212DF3E5D496B19E57CAB3A5A812E4BFC5239A46B2AF9";
    return value;
  }
  u32 dtlsRoleState() const override { return roleState_; }
  orv::string zrtpHashAttribute() const override {
    return "zrtp-hash:1.10 FE30EFB4AD97F2B1D4C2E3C8A6B8E0F18A4D91B16F1B1B25C3A1E7D2B4D39C11";
  }
  void setOurSsrc(u32 ssrc) override { ssrc_ = ssrc; }
  Private::IPayloadSink& sender() override { return sink_; }
  void setStateChangedMessage(orv::auto_ptr<orv::message>&& changed) override {
    notifier_.set_pending(std::move(changed));
  }
  // A host candidate for RTP and, unless withheld, one for RTCP.
  void collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const override {
    for (i32 component = 1; component <= (withoutRtcp ? 1 : 2); ++component) {
      orv::network::ice::candidate_ref made = orv::network::ice::make_candidate();
      made->component = component;
      made->address = component == 1 ? rtp_ : rtcp_;
      made->priority = 2130706431u - static_cast<u32>(component);
      made->foundation = "1";
      out.push_back(std::move(made));
    }
  }
  orv::error_stack errors() const override { return errors_; }
  Private::NetworkNatStatus natTraversalStatus() const override { return nat; }
  Private::PeerReceiverReport peerReceiverReport() const override { return report; }

  // A network reports a new state by posting its message (as the real one).
  void changeState(u32 next) {
    state_ = next;
    notifier_.post();
  }
  void fail(const orv::error_domain& domain, i32 code) {
    errors_.add(domain, code, ORV_HERE);
    changeState(Failed);
  }

  bool withoutRtcp = false;
  Private::NetworkNatStatus nat;
  Private::PeerReceiverReport report;

  // One start or update as the network received it.
  struct Call {
    bool start = false;
    Private::MediaAddresses addresses;
    bool rtcpMux = false;
    u32 ourDtlsRole = 0;
    bool keys = false;
    orv::array<u8> localMasterKey;
    orv::string theirZrtpHash;
  };
  void start(Private::MediaParameters&& parameters) override {
    record(true, parameters);
    if (parameters.sdesKeys) keys = std::move(parameters.sdesKeys);
    if (state_ == Ready) state_ = Started;
  }
  void update(Private::MediaParameters&& parameters) override {
    record(false, parameters);
    if (parameters.sdesKeys) keys = std::move(parameters.sdesKeys);
  }
  void stop() override {
    ++stops;
    if (state_ == Started) state_ = Ready;
  }
  Private::LearnedAddresses learnedRemoteAddresses() const override { return learned; }

  void setState(u32 state) { state_ = state; }
  std::vector<Call> calls;
  std::unique_ptr<Private::NetworkSrtp::Keys> keys;  // the last SDES keys handed over
  int stops = 0;
  Private::LearnedAddresses learned;

  u32 ssrc() const { return ssrc_; }
  void setRtcp(u32 ipv4, u16 port) {
    rtcp_.ipv4 = ipv4;
    rtcp_.port = port;
  }

 private:
  void record(bool start, const Private::MediaParameters& parameters) {
    Call call;
    call.start = start;
    call.addresses = parameters.addresses;
    call.rtcpMux = parameters.rtcpMux;
    call.ourDtlsRole = parameters.ourDtlsRole;
    call.keys = parameters.sdesKeys != nullptr;
    if (parameters.sdesKeys) call.localMasterKey = parameters.sdesKeys->localMasterKey;
    call.theirZrtpHash = parameters.theirZrtpHash;
    calls.push_back(std::move(call));
  }

  u32 state_ = Ready;
  orv::network::address rtp_;
  orv::network::address rtcp_;
  u32 roleState_;
  orv::error_stack errors_;
  orv::notifier notifier_;
  u32 ssrc_ = 0;
  Private::Doubles::RecordingPayloadSink sink_;
};

// An I/O session that records what the stream told it.
class FakeIoSession final : public Private::MediaIoSession {
 public:
  explicit FakeIoSession(u64 reference) : reference_(reference) {}
  void packetSinkWrite(const Private::ReceivedRtpPacket&) override { ++packets; }
  void setDirection(const HoldPair&, u32 theirDirection) override { direction = theirDirection; }
  void earlySessionEnded() override { earlyEnded = true; }
  u64 encoderReference() const override { return reference_; }
  void joinGroupOf(MediaIoSession& other, bool active) override {
    joined = &other;
    groupActive = active;
  }
  void setGroupActive(bool active) override { groupActive = active; }
  void leaveGroup() override { joined = nullptr; }
  void setEnergyUpdatePeriods(double incoming, double outgoing) override {
    energyPeriods[0] = incoming;
    energyPeriods[1] = outgoing;
  }
  void setDesiredVideo(bool incoming, bool outgoing) override { desiredVideo = {incoming, outgoing}; }

  int packets = 0;
  u32 direction = 99;
  bool earlyEnded = false;
  MediaIoSession* joined = nullptr;
  bool groupActive = false;
  double energyPeriods[2] = {0, 0};
  std::pair<bool, bool> desiredVideo{false, false};

 private:
  u64 reference_;
};

// Makes FakeIoSessions with references 1, 2, 3, ...; `refuse` makes it
// answer null.
class FakeMediaIo final : public Private::MediaIo {
 public:
  std::unique_ptr<Private::MediaIoSession> createSession(const Private::MediaIoRequest& request) override {
    requests.push_back({orv::string(request.chosenCodec), request.jitterBuffer->DelayInMilliSeconds.Min});
    if (refuse) return nullptr;
    return std::make_unique<FakeIoSession>(++made);
  }
  struct Request {
    orv::string codec;
    u32 jitterMin = 0;
  };
  std::vector<Request> requests;
  u64 made = 0;
  bool refuse = false;
};

// Makes fake networks on consecutive ports and remembers every request.
class FakeNetworkFactory final : public Private::SessionNetworkFactory {
 public:
  std::unique_ptr<Private::SessionNetwork> create(const Private::NetworkRequest& request) override {
    requests.push_back(request);
    if (refuse) return nullptr;
    auto made = std::make_unique<FakeNetwork>(static_cast<u16>(41000 + 2 * requests.size()));
    made->withoutRtcp = withoutRtcp;
    if (preparing) made->changeState(0);
    networks.push_back(made.get());
    return made;
  }

  bool refuse = false;      // no network can be made
  bool preparing = false;   // networks start preparing (state 0)
  bool withoutRtcp = false;
  std::vector<Private::NetworkRequest> requests;
  std::vector<FakeNetwork*> networks;  // owned by the sessions; the newest last
};

// The machine's detector, but only its lo records: tests never offer
// other interfaces of the machine.
class LoopbackOnlyDetector final : public orv::network::interface_detector_base {
 public:
  void do_get_all_interfaces(orv::array<orv::network::interface_info>& out) override {
    orv::array<orv::network::interface_info> all;
    system_.do_get_all_interfaces(all);
    out.clear();
    for (const orv::network::interface_info& each : all) {
      if (each.name.ref() == "lo") out.push_back(each);
    }
  }
  orv::network::address get_local_address(const orv::network::address&) override { return {}; }
  bool is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void set_network_parameters_changed_message(orv::auto_ptr<orv::message>&&) override {}
  void cancel_network_parameters_changed_message() override {}

 private:
  orv::network::interface_detector system_;
};

}  // namespace Rtp::Doubles
