// Writing the media lines of our offers and answers into our description.
#include <algorithm>

#include "Rtp_Session.h"
#include "Rtp_SessionSdpText.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_sdp_payload.h"
#include "orv_srtp_profile.h"
#include "orv_uuid.h"

namespace Rtp {

namespace {

class FmtpInto final : public Bridge::IFmtpWriter {
 public:
  FmtpInto(orv::sdp::media_description& media, orv::string_const_ref payload) : media_(media), payload_(payload) {}
  void addFmtp(orv::string_const_ref fmtp) override {
    if (!fmtp.empty()) media_.attributes.fmtp.insert_or_assign(orv::string(payload_), orv::string(fmtp));
  }

 private:
  orv::sdp::media_description& media_;
  orv::string payload_;
};

bool hasFormat(const orv::sdp::media_description& media, orv::string_const_ref number) {
  for (const orv::string& format : media.formats) {
    if (format.ref() == number) return true;
  }
  return false;
}

u32 profileBit(const orv::sdp::media_description& media) {
  return static_cast<u32>(parseTransportProfile(media.protocol));
}

}  // namespace


using namespace SessionDescription;

// --- Helpers the offer and the answer share ---

TransportProfile Session::plainProfile() const noexcept {
  return settings_->Profile == Settings::RtpProfile::Avpf ? TransportProfile::Avpf : TransportProfile::Avp;
}

TransportProfile Session::secureProfile() const noexcept {
  const bool feedback = settings_->Profile == Settings::RtpProfile::Avpf;
  const auto& s = srtp();
  const bool dtlsOnly = s.Sdes.Mode == Settings::KeyExchangeMode::Disabled &&
                        s.Dtls.Mode != Settings::KeyExchangeMode::Disabled && !s.Dtls.UseRtpSavpTransportByDefault;
  if (dtlsOnly) return feedback ? TransportProfile::UdpTlsSavpf : TransportProfile::UdpTlsSavp;
  return feedback ? TransportProfile::Savpf : TransportProfile::Savp;
}

bool Session::isIceAllowed() const noexcept {
  const auto& nat = settings_->NatTraversal;
  return (nat.Mode == Settings::NatTraversalMode::IceWithStun || nat.Mode == Settings::NatTraversalMode::IceWithTurn) &&
         nat.Ice.Variant == 0 && nat.Ice.MaxCandidatePairCountPerMediaStream >= 1;
}

Private::NetworkType Session::networkTypeOf(const MediaStream& stream) const {
  if (!stream.network_) return Private::NetworkType::Wifi;
  if (isIceAllowed() && stream.ice_.selectedRtp) {
    const auto local = orv::network::address::parse(stream.ice_.selectedRtp->local.address, 0);
    return stream.network_->networkType(local);
  }
  return stream.network_->networkType(stream.offeredRtpAddress(*stream.network_));
}

const Settings::NetworkTypeSettings& Session::networkSettings(Private::NetworkType type) const {
  return type == Private::NetworkType::ThreeG ? settings_->PerNetworkType.ThreeG : settings_->PerNetworkType.Wifi;
}

const orv::array<orv::string>& Session::configuredCodecs(const MediaStream& stream, Private::NetworkType type) const {
  const auto& settings = networkSettings(type);
  return &stream == &video_ ? settings.Codecs.Video : settings.Codecs.Audio;
}

const CodecInfoList& Session::codecsOf(const MediaStream& stream) const {
  return &stream == &video_ ? context_->videoCodecs() : context_->audioCodecs();
}

void Session::rejectMediaDescription(orv::sdp::media_description& media) {
  media.port = "0";
  media.connections.clear();
  auto connection = orv::sdp::new_connection();
  connection->network_type = "IN";
  connection->address_type = "IP4";
  connection->address = "0.0.0.0";
  media.connections.push_back(std::move(connection));
  media.attributes.rtcp_port = orv::string();
  media.attributes.rtcp_connection.reset();
  media.attributes.ice = orv::sdp::media_ice();
  media.attributes.legacy_candidates.clear();
  media.attributes.path.clear();
}

void Session::rejectMediaDescriptions(orv::sdp::session_description& description, orv::string_const_ref kind,
                                      u32 mask) {
  for (orv::sdp::media_description* media : description.media) {
    if (media->media.ref() != kind || (profileBit(*media) & mask) == 0) continue;
    if (kind == "message" && !media->attributes.file.transfer_id.empty()) continue;
    rejectMediaDescription(*media);
  }
}

i32 Session::findMediaDescription(const orv::sdp::session_description& description, orv::string_const_ref kind,
                                  u32 mask) {
  i32 fallback = description.media.size();
  for (i32 i = 0; i < description.media.size(); ++i) {
    const orv::sdp::media_description& media = *description.media[i];
    if (media.media.ref() != kind || (profileBit(media) & mask) == 0) continue;
    u16 port = 0;
    if (orv::network::parse_port(media.port, port)) return i;
    if (fallback == description.media.size()) fallback = i;
  }
  return fallback;
}

bool Session::hasMediaDescriptionWithProfile(const orv::sdp::session_description& description, u32 mask) {
  for (const orv::sdp::media_description* media : description.media) {
    if ((profileBit(*media) & mask) != 0) return true;
  }
  return false;
}

void Session::setPlaceholderOrigin(orv::sdp::session_description& description) {
  const orv::sdp::connection* connection = description.connection.get();
  for (i32 i = 0; !connection && i < description.media.size(); ++i) {
    if (!description.media[i]->connections.empty()) connection = description.media[i]->connections[0];
  }
  const bool ipv6 = connection && connection->address_type.ref() == "IP6";
  description.origin.address_type = ipv6 ? "IP6" : "IP4";
  description.origin.address = ipv6 ? "::1" : "172.26.170.170";
}

void Session::setMediaDirection(orv::sdp::media_description& media, HoldState hold) const {
  using orv::sdp::direction;
  const bool held = hold == HoldState::Held;
  direction value = direction::inactive;
  if (media.media.ref() == "audio") {
    value = held ? direction::sendonly : direction::sendrecv;
  } else if (media.media.ref() == "video") {
    const bool in = (desiredMedia_ & DesiredMedia::IncomingVideo) != 0;
    const bool out = (desiredMedia_ & DesiredMedia::OutgoingVideo) != 0;
    if (in && out) value = held ? direction::sendonly : direction::sendrecv;
    else if (out) value = direction::sendonly;
    else if (in) value = held ? direction::inactive : direction::recvonly;
  }
  media.attributes.direction = value;
}

void Session::fillConnectionData(orv::sdp::connection& connection, const orv::network::address& address,
                                 const MediaStream& stream) const {
  const bool ipv6 = address.ipv4 == 0 && address.has_ipv6();
  const auto& transformations = settings_->Sdp.AddressTransformation;
  // 192.0.0.0/29: the DS-Lite B4 addresses (RFC 6333 section 5.7).
  const bool dsLite = !ipv6 && (address.ipv4 & 0xFFFFFFF8u) == 0xC0000000u;
  const Settings::SdpSettings::RemoteKinds& local =
      ipv6 ? transformations.LocalIpv6 : dsLite ? transformations.LocalDsLite : transformations.LocalIpv4;
  Settings::AddressTransformationValue rule = local.RemoteUnknown;
  if (stream.info_) {
    const bool theirIpv6 = stream.info_->theirRtp.ipv4 == 0 && stream.info_->theirRtp.has_ipv6();
    rule = theirIpv6 ? local.RemoteIpv6 : local.RemoteIpv4;
  }
  connection.network_type = "IN";
  if (rule == Settings::AddressTransformationValue::PrivateIpv4) {
    connection.address_type = "IP4";
    connection.address = settings_->Sdp.PrivateIpv4;
    return;
  }
  connection.address_type = ipv6 ? "IP6" : "IP4";
  connection.address = address.ip_text("0.0.0.0");
}

void Session::setRtpTransportData(orv::sdp::media_description& media, const MediaStream& stream, bool refresh) const {
  const bool ice = isIceAllowed();
  orv::network::address rtp;
  orv::network::address rtcp;
  if (ice && stream.ice_.selectedRtp) {
    rtp = orv::network::address::parse(stream.ice_.selectedRtp->local.address, 0);
    (void)orv::network::parse_port(stream.ice_.selectedRtp->local.port, rtp.port);
    if (stream.ice_.selectedRtcp) {
      rtcp = orv::network::address::parse(stream.ice_.selectedRtcp->local.address, 0);
      (void)orv::network::parse_port(stream.ice_.selectedRtcp->local.port, rtcp.port);
    } else {
      rtcp = rtp;
      rtcp.port = static_cast<u16>(rtp.port + 1);
    }
  } else {
    rtp = stream.offeredRtpAddress(*stream.network_);
    rtcp = stream.offeredRtcpAddress(*stream.network_);
  }
  media.port = orv::format("%{}", rtp.port);
  media.connections.clear();
  auto connection = orv::sdp::new_connection();
  fillConnectionData(*connection, rtp, stream);
  media.connections.push_back(std::move(connection));

  media.attributes.rtcp_mux = settings_->EnableRtcpMux && !(refresh && stream.info_ && !stream.info_->rtcpMux);

  const bool sameIp = (rtp.ipv4 != 0 && rtp.ipv4 == rtcp.ipv4) ||
                      (rtp.ipv4 == 0 && rtcp.ipv4 == 0 && !orv::network::is_unspecified_ipv6(rtp.ipv6) &&
                       orv::network::equal_ipv6(rtp.ipv6, rtcp.ipv6));
  media.attributes.rtcp_port = orv::string();
  media.attributes.rtcp_connection.reset();
  if (!(sameIp && rtcp.port == static_cast<u16>(rtp.port + 1) && (rtcp.port & 1) != 0)) {
    media.attributes.rtcp_port = orv::format("%{}", rtcp.port);
    if (!sameIp) {
      media.attributes.rtcp_connection = orv::sdp::new_connection();
      fillConnectionData(*media.attributes.rtcp_connection, rtcp, stream);
    }
  }

  auto& iceAttributes = media.attributes.ice;
  iceAttributes.credentials = orv::sdp::ice_credentials();
  iceAttributes.candidates.clear();
  iceAttributes.remote_candidates.clear();
  if (ice) {
    iceAttributes.credentials = stream.ice_.local;
    if (stream.ice_.selectedRtp) {
      iceAttributes.candidates.push_back(stream.ice_.selectedRtp->local);
      if (stream.ice_.selectedRtcp) iceAttributes.candidates.push_back(stream.ice_.selectedRtcp->local);
    } else {
      for (const orv::sdp::candidate& candidate : stream.ice_.localCandidates) {
        if (stream.ice_.checkListCompleted) {
          const auto address = orv::network::address::parse(candidate.address, 0);
          u16 port = 0;
          (void)orv::network::parse_port(candidate.port, port);
          const bool isRtp = address.ipv4 == rtp.ipv4 && orv::network::equal_ipv6(address.ipv6, rtp.ipv6) &&
                             port == rtp.port;
          const bool isRtcp = address.ipv4 == rtcp.ipv4 && orv::network::equal_ipv6(address.ipv6, rtcp.ipv6) &&
                              port == rtcp.port;
          if (!isRtp && !isRtcp) continue;
        }
        iceAttributes.candidates.push_back(candidate);
      }
    }
    if (stream.ice_.checkListCompleted && stream.ice_.controlling && !refresh && stream.ice_.selectedRtp) {
      orv::sdp::remote_candidate remote;
      remote.component = stream.ice_.selectedRtp->remote.component;
      remote.address = stream.ice_.selectedRtp->remote.address;
      remote.port = stream.ice_.selectedRtp->remote.port;
      iceAttributes.remote_candidates.push_back(remote);
      if (stream.ice_.selectedRtcp) {
        remote.component = stream.ice_.selectedRtcp->remote.component;
        remote.address = stream.ice_.selectedRtcp->remote.address;
        remote.port = stream.ice_.selectedRtcp->remote.port;
        iceAttributes.remote_candidates.push_back(remote);
      }
    }
  }
  media.attributes.legacy_candidates.clear();
}

// --- Payload formats ---

void Session::addOfferPayloadFormats(orv::sdp::media_description& media, const MediaStream& stream,
                                     Private::NetworkType type, const orv::array_map<orv::string, u32>* theirMap) const {
  const auto& codecs = codecsOf(stream);
  const auto& settings = networkSettings(type);
  orv::array<u32> clockRates;
  for (const orv::string& configured : configuredCodecs(stream, type)) {
    const Bridge::ICommonCodecInfo* codec = nullptr;
    for (const auto& candidate : codecs) {
      if (candidate->description.defaultPayloadType.ref() == configured.ref()) {
        codec = candidate.get();
        break;
      }
    }
    if (!codec) continue;  // the settings name a codec the engine lacks
    orv::string number = codec->description.defaultPayloadType;
    if (theirMap) {
      if (const u32* kept = theirMap->find(lowerKey(codec->description.rtpmapEncoding))) number = orv::format("%{}", *kept);
    }
    if (hasFormat(media, number)) continue;
    const u32 rate = clockRateOf(codec->description.rtpmapEncoding);
    if (std::find(clockRates.begin(), clockRates.end(), rate) == clockRates.end()) clockRates.push_back(rate);
    media.formats.push_back(number);
    if (needsRtpmap(number, settings_->Sdp.IncludeRtpmapForWellKnownCodecs)) {
      media.attributes.rtpmap.insert_or_assign(number, rtpmapForWriting(codec->description.rtpmapEncoding));
    }
    FmtpInto writer(media, number);
    codec->formatFmtp(settings.CodecOptions.parameters, writer);
  }
  const bool audio = media.media.ref() == "audio";
  if (audio && settings_->DtmfRfc2833.Enabled) {
    if (settings_->DtmfRfc2833.NegotiateOnly8kHzClockRate) clockRates = {8000};
    for (const TelephoneEventRow& row : kTelephoneEvents) {
      if (std::find(clockRates.begin(), clockRates.end(), row.clockRate) == clockRates.end()) continue;
      orv::string number(row.payload);
      if (theirMap) {
        if (const u32* kept = theirMap->find(lowerKey(row.rtpmap))) number = orv::format("%{}", *kept);
      }
      if (hasFormat(media, number)) continue;
      media.formats.push_back(number);
      media.attributes.rtpmap.insert_or_assign(number, orv::string(row.rtpmap));
      media.attributes.fmtp.insert_or_assign(number, orv::string("0-15"));
    }
  }
  if (audio) media.attributes.ptime = orv::format("%{}", settings.CodecOptions.PacketTimeInMilliSeconds);
}

void Session::addAnswerPayloadFormats(orv::sdp::media_description& media, const MediaStream& stream,
                                      const StreamInfo& info) const {
  const auto& codecs = codecsOf(stream);
  const Bridge::ICommonCodecInfo* chosen = nullptr;
  for (const auto& entry : info.accepted) {
    const orv::string number = orv::format("%{}", entry.key);
    const orv::string& text = entry.value;
    const bool isChosen = orv::string::equals_nocase(text, info.chosenCodec);
    const bool isEvent = text.size() >= 16 && orv::string::equals_nocase(text.ref().sub(0, 16), "telephone-event/");
    if (!isChosen && !isEvent) continue;
    if (isChosen) media.formats.insert(0, number);
    else media.formats.push_back(number);
    if (needsRtpmap(number, settings_->Sdp.IncludeRtpmapForWellKnownCodecs)) {
      media.attributes.rtpmap.insert_or_assign(number, rtpmapForWriting(text));
    }
    if (isEvent) {
      media.attributes.fmtp.insert_or_assign(number, orv::string("0-15"));
      continue;
    }
    for (const auto& codec : codecs) {
      if (!orv::string::equals_nocase(codec->description.rtpmapEncoding, text)) continue;
      FmtpInto writer(media, number);
      codec->formatFmtp(info.codecOptions.parameters, writer);
      chosen = codec.get();
      break;
    }
  }
  if (media.media.ref() == "audio") {
    u32 ptime = info.codecOptions.PacketTimeInMilliSeconds;
    if (chosen) ptime = chosen->supportedPacketTime(ptime);
    media.attributes.ptime = orv::format("%{}", ptime);
  }
}

void Session::addSsrcAttributes(orv::sdp::media_description& media, const SourceRecord& source) const {
  orv::sdp::ssrc_description& entry = media.attributes.ssrcs.get(orv::format("%{}", source.ssrc));
  entry.cname = settings_->CName;
  entry.msid.insert_or_assign(mediaStreamId_, source.trackId);
  entry.other.push_back(orv::format("mslabel:%{}", mediaStreamId_));
  entry.other.push_back(orv::format("label:%{}", source.trackId));
}

void Session::addOfferCrypto(orv::sdp::media_description& media, const MediaStream& stream) const {
  media.attributes.crypto.clear();
  for (const SdesKey& key : stream.localKeys_) {
    if (key.tag.empty()) continue;
    auto crypto = orv::make_auto<orv::sdp::crypto>();
    crypto->tag = key.tag;
    crypto->suite = orv::string(orv::protocol::srtp::crypto_suite_name(key.suite));
    orv::sdp::key_param parameter;
    parameter.key_salt.append(orv::string_const_ref(reinterpret_cast<const char*>(key.masterKey.data()),
                                                    key.masterKey.size()));
    parameter.key_salt.append(orv::string_const_ref(reinterpret_cast<const char*>(key.masterSalt.data()),
                                                    key.masterSalt.size()));
    crypto->key_params.push_back(std::move(parameter));
    media.attributes.crypto.push_back(std::move(crypto));
  }
}

// --- The media lines of an offer ---

void Session::setWmsSemantic(orv::sdp::session_description& description, bool renew) {
  if (renew || mediaStreamId_.empty()) {
    mediaStreamId_ = orv::string();
    orv::uuid::append_text(mediaStreamId_, orv::uuid::generate());
    for (MediaStream* stream : {&audio_, &video_}) {
      stream->source_.trackId = orv::string();
      orv::uuid::append_text(stream->source_.trackId, orv::uuid::generate());
    }
  }
  orv::sdp::text_list& wms = description.attributes.msid_semantics.get("WMS");
  wms.clear();
  wms.push_back(mediaStreamId_);
}

void Session::writeOurOfferMedia() {
  if (settings_->EnableWmsSemantic) setWmsSemantic(our_, true);
  updateMediaDescription(our_, audio_, plainProfile(), secureProfile());
  updateMediaDescription(our_, video_, plainProfile(), secureProfile());
  updateMediaTextMessageDescription(our_);
}

void Session::updateMediaDescription(orv::sdp::session_description& our, MediaStream& stream, TransportProfile plain,
                                     TransportProfile secure) {
  const bool isVideo = &stream == &video_;
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::updateMediaDescription");
    log.set_attribute("State", stateText(state_));
  }
  const orv::string_const_ref kind = stream.kind();
  const Private::NetworkType type = networkTypeOf(stream);
  const bool desired = isVideo ? (desiredMedia_ & (DesiredMedia::IncomingVideo | DesiredMedia::OutgoingVideo)) != 0
                               : (desiredMedia_ & DesiredMedia::Audio) != 0;
  const bool mayAppend = isVideo ? (desiredMedia_ & DesiredMedia::OutgoingVideo) != 0 : desired;
  if (!stream.network_ || !desired || configuredCodecs(stream, type).empty()) {
    rejectMediaDescriptions(our, kind, ProfileMask::AnyRtp);
    return;
  }
  orv::sdp::media_description line;
  line.media = orv::string(kind);
  setRtpTransportData(line, stream, false);
  const bool keepNumbers = stream.info_ && keepNegotiatedPayloadNumbers_;
  addOfferPayloadFormats(line, stream, type, keepNumbers ? &stream.info_->payloadMap : nullptr);
  const auto& modes = srtp();
  using Mode = Settings::KeyExchangeMode;
  if (modes.Zrtp.Mode != Mode::Disabled) {
    const orv::string hash = stream.network_->zrtpHashAttribute();
    if (!hash.empty()) line.attributes.other.push_back(hash);
  }
  setMediaDirection(line, hold_.ours);

  const bool empty = our.media.empty();
  const bool writeSecure = (modes.Sdes.Mode != Mode::Disabled || modes.Dtls.Mode != Mode::Disabled) &&
                           (empty || hasMediaDescriptionWithProfile(our, ProfileMask::Secure));
  const bool writePlain = modes.Sdes.Mode != Mode::Required && modes.Dtls.Mode != Mode::Required &&
                          (empty || hasMediaDescriptionWithProfile(our, ProfileMask::Plain));
  const bool sources = settings_->EnableWmsSemantic && hold_.ours == HoldState::Active &&
                       (isVideo ? (desiredMedia_ & DesiredMedia::OutgoingVideo) != 0
                                : (desiredMedia_ & DesiredMedia::Audio) != 0);

  for (const bool secureSlot : {true, false}) {
    const u32 mask = secureSlot ? ProfileMask::Secure : ProfileMask::Plain;
    const bool write = secureSlot ? writeSecure : writePlain;
    i32 slot = findMediaDescription(our, kind, mask);
    rejectMediaDescriptions(our, kind, mask);
    TransportProfile profile = secureSlot ? secure : plain;
    if (slot < our.media.size()) {
      const TransportProfile existing = parseTransportProfile(our.media[slot]->protocol);
      if (existing != TransportProfile::None) profile = existing;
    }
    if (write) {
      if (slot >= our.media.size()) {
        if (!mayAppend) continue;
        our.media.push_back(orv::make_auto<orv::sdp::media_description>());
        slot = our.media.size() - 1;
      }
      orv::sdp::media_description& target = *our.media[slot];
      target = line;
      const u32 bit = static_cast<u32>(profile);
      if (secureSlot && modes.Sdes.Mode != Mode::Disabled && (bit & ProfileMask::Sdes) != 0) {
        addOfferCrypto(target, stream);
      }
      if (secureSlot && modes.Dtls.Mode != Mode::Disabled && (bit & ProfileMask::Secure) != 0) {
        target.attributes.fingerprint = stream.network_->localFingerprint();
        if (!target.attributes.fingerprint.empty()) {
          const u32 role = stream.info_ ? stream.info_->ourDtlsRole : 0;
          target.attributes.setup = role == 0   ? orv::sdp::setup::actpass
                                    : role == 1 ? orv::sdp::setup::active
                                                : orv::sdp::setup::passive;
        }
      }
    } else if (slot < our.media.size()) {
      *our.media[slot] = line;
      rejectMediaDescription(*our.media[slot]);
    }
    if (slot < our.media.size()) {
      our.media[slot]->protocol = orv::string(transportProfileText(profile));
      if (sources) addSsrcAttributes(*our.media[slot], stream.source_);
    }
  }
  if (stream.info_ && static_cast<i32>(stream.info_->mediaIndex) < our.media.size()) {
    setMediaDirection(*our.media[static_cast<i32>(stream.info_->mediaIndex)], stream.info_->ourHoldState);
  }
}

// --- The text-message line ---

void Session::setMsrpTransportData(orv::sdp::media_description& media) const {
  const Msrp::Core::Path& path = messages_.transport_->localPath();
  media.connections.clear();
  media.attributes.path.clear();
  if (path.empty()) {
    media.port = "0";
    return;
  }
  // RFC 4975 section 8.1: the c= and m= lines name the first hop.
  const orv::network::address& first = path[0].address;
  media.port = orv::format("%{}", first.port);
  auto connection = orv::sdp::new_connection();
  connection->network_type = "IN";
  connection->address_type = first.has_ipv6() ? "IP6" : "IP4";
  connection->address = first.host_text();
  media.connections.push_back(std::move(connection));
  for (const Msrp::Core::Uri& uri : path) media.attributes.path.push_back(uri.format());
}

void Session::updateMediaTextMessageDescription(orv::sdp::session_description& our) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::updateMediaTextMessageDescription");
    log.set_attribute("State", stateText(state_));
  }
  if (!messages_.transport_ || (desiredMedia_ & DesiredMedia::TextMessage) == 0) {
    rejectMediaDescriptions(our, "message", ProfileMask::Msrp);
    return;
  }
  orv::sdp::media_description line;
  line.media = "message";
  line.formats.push_back(orv::string("*"));
  setMsrpTransportData(line);
  const bool secure = !line.attributes.path.empty() && line.attributes.path[0].size() >= 6 &&
                      orv::string::equals_nocase(line.attributes.path[0].ref().sub(0, 6), "msrps:");
  const TransportProfile profile = secure ? TransportProfile::TcpTlsMsrp : TransportProfile::TcpMsrp;
  line.protocol = orv::string(transportProfileText(profile));
  for (const orv::string& type : settings_->Msrp.ContentTypes) line.attributes.accept_types.push_back(type);
  const u32 bit = static_cast<u32>(profile);
  i32 slot = findMediaDescription(our, "message", bit);
  rejectMediaDescriptions(our, "message", bit);
  if (slot >= our.media.size()) {
    our.media.push_back(orv::make_auto<orv::sdp::media_description>());
    slot = our.media.size() - 1;
  }
  *our.media[slot] = line;
}

}  // namespace Rtp
