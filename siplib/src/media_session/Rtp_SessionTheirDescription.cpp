// Reading their offers and answers: every media line is accepted, with our
// matching line written into the working description, or refused and
// echoed in the rejected form (port 0, RFC 3264 section 6).
#include "Rtp_Session.h"
#include "Rtp_SessionSdpText.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_sdp_payload.h"
#include "orv_sdp_redact.h"
#include "orv_sdp_writer.h"
#include "orv_srtp_profile.h"

namespace Rtp {

using namespace SessionDescription;

namespace {

enum class Kind { Audio, Video, Text, FileTransfer, Other };

Kind kindOf(const orv::sdp::media_description& media) {
  if (media.media.ref() == "audio") return Kind::Audio;
  if (media.media.ref() == "video") return Kind::Video;
  if (media.media.ref() == "message") {
    return media.attributes.file.transfer_id.empty() ? Kind::Text : Kind::FileTransfer;
  }
  return Kind::Other;
}

// A whole decimal number within [0, maximum].
bool parseBounded(orv::string_const_ref text, u64 maximum, u64& out) {
  if (text.empty() || text.size() > 20) return false;
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const u64 digit = static_cast<u64>(c - '0');
    if (digit > maximum || value > (maximum - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Their address text, brackets removed, as IPv4 or IPv6 (either form,
// whatever the address type says). An IPv6 that only maps the IPv4 part is
// taken as IPv4.
bool parseAddress(orv::string_const_ref text, u16 port, orv::network::address& out) {
  orv::string_const_ref inner = text;
  if (inner.size() >= 2 && inner[0] == '[' && inner[inner.size() - 1] == ']') inner = inner.sub(1, inner.size() - 2);
  out = orv::network::address();
  out.port = port;
  if (orv::network::parse_ipv4(inner, out.ipv4)) return true;
  if (!orv::network::parse_ipv6(inner, out.ipv6)) return false;
  u32 embedded = 0;
  if (orv::network::is_ipv4_mapped(out.ipv6, embedded)) {
    out.ipv4 = embedded;
    for (u16& group : out.ipv6) group = 0;
  }
  return true;
}

// The three connection checks; the suffix names the RTCP variant.
bool checkConnection(orv::string& reason, const orv::sdp::connection& connection, u16 port,
                     orv::network::address& out, orv::string_const_ref suffix) {
  reason = orv::format("Unsupported network type%{}.", suffix);
  if (connection.network_type.ref() != "IN") return false;
  reason = orv::format("Unsupported network address%{}.", suffix);
  if (connection.address_type.ref() != "IP4" && connection.address_type.ref() != "IP6") return false;
  reason = orv::format("Ill-formed network address%{}.", suffix);
  return parseAddress(connection.address, port, out);
}

bool hasAttribute(const orv::sdp::media_description& media, orv::string_const_ref prefix) {
  for (const orv::string& other : media.attributes.other) {
    if (other.size() >= prefix.size() && orv::string::equals_nocase(other.ref().sub(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

// The value of their a=zrtp-hash for a version-1.10 Hello, the only one our
// engine speaks; a line may list one per version (RFC 6189 section 8).
orv::string zrtpHashOf(const orv::sdp::media_description& media) {
  static constexpr orv::string_const_ref kName("zrtp-hash:");
  static constexpr orv::string_const_ref kVersion("1.10 ");
  for (const orv::string& other : media.attributes.other) {
    if (other.size() < kName.size() + kVersion.size()) continue;
    if (!orv::string::equals_nocase(other.ref().sub(0, kName.size()), kName)) continue;
    const orv::string_const_ref value = other.ref().sub(kName.size(), other.size() - kName.size());
    if (value.sub(0, kVersion.size()) == kVersion) return orv::string(value);
  }
  return {};
}

orv::array<u8> bytesOf(orv::string_const_ref text, i32 from, i32 count) {
  orv::array<u8> out;
  out.append(reinterpret_cast<const u8*>(text.data()) + from, count);
  return out;
}

}  // namespace

bool Session::isDtlsUsable(const orv::sdp::session_description& theirs, i32 mediaIndex) {
  const orv::sdp::media_description& media = *theirs.media[mediaIndex];
  const orv::sdp::fingerprint& fingerprint =
      media.attributes.fingerprint.empty() ? theirs.attributes.fingerprint : media.attributes.fingerprint;
  const orv::sdp::setup role =
      media.attributes.setup != orv::sdp::setup::none ? media.attributes.setup : theirs.attributes.setup;
  return !fingerprint.empty() &&
         (role == orv::sdp::setup::active || role == orv::sdp::setup::passive || role == orv::sdp::setup::actpass);
}

// --- Codecs ---

namespace {

struct TheirPayload {
  u32 number;
  orv::string text;
};

const Bridge::ICommonCodecInfo* findCodecForRtpmap(const CodecInfoList& codecs, orv::string_const_ref text,
                                                   const orv::array<orv::string>& configured) {
  for (const orv::string& wanted : configured) {
    for (const auto& codec : codecs) {
      if (codec->description.defaultPayloadType.ref() != wanted.ref()) continue;
      const orv::string& rtpmap = codec->description.rtpmapEncoding;
      const bool equal = orv::string::equals_nocase(rtpmap, text);
      const bool prefix = rtpmap.size() > text.size() && rtpmap[text.size()] == '/' &&
                          orv::string::equals_nocase(rtpmap.ref().sub(0, text.size()), text);
      if (equal || prefix) return codec.get();
    }
  }
  return nullptr;
}

void readTheirPayloads(const CodecInfoList& codecs, orv::array<TheirPayload>& payloads,
                       orv::array_map<orv::string, u32>& map, const orv::array<orv::string>& configured,
                       const orv::sdp::media_description& theirs) {
  for (const orv::string& format : theirs.formats) {
    u64 number = 0;
    if (parseBounded(format, 127, number)) payloads.push_back({static_cast<u32>(number), orv::string()});
  }
  const auto& rtpmaps = theirs.attributes.rtpmap;
  for (i32 i = rtpmaps.size(); i-- > 0;) {
    const auto& entry = rtpmaps.at_index(i);
    u64 number = 0;
    if (!parseBounded(entry.key, 127, number) || orv::sdp::is_static_payload_type(static_cast<i32>(number))) continue;
    TheirPayload* named = nullptr;
    for (TheirPayload& payload : payloads.ref()) {
      if (payload.number == number) named = &payload;
    }
    if (!named) continue;
    orv::string text = cutBeforeSecondSlash(entry.value);
    if (const Bridge::ICommonCodecInfo* codec = findCodecForRtpmap(codecs, text, configured)) {
      if (!codec->checkFmtp(theirs, entry.key)) text = orv::string();
    }
    for (TheirPayload& payload : payloads.ref()) {
      if (payload.number == number) payload.text = text;
    }
    if (!text.empty()) map.insert_or_assign(lowerKey(text), static_cast<u32>(number));
  }
  for (TheirPayload& payload : payloads.ref()) {
    if (!payload.text.empty() || !orv::sdp::is_static_payload_type(static_cast<i32>(payload.number))) continue;
    const orv::string number = orv::format("%{}", payload.number);
    for (const auto& codec : codecs) {
      if (codec->description.defaultPayloadType.ref() != number.ref()) continue;
      payload.text = codec->description.rtpmapEncoding;
      map.insert_or_assign(lowerKey(payload.text), payload.number);
      break;
    }
  }
  orv::array<TheirPayload> kept;
  for (TheirPayload& payload : payloads.ref()) {
    if (!payload.text.empty()) kept.push_back(std::move(payload));
  }
  payloads = std::move(kept);
}

}  // namespace

bool Session::negotiateCodecs(const MediaStream& stream, const orv::sdp::media_description& theirs,
                              Private::NetworkType type, StreamInfo& info) const {
  return negotiateCodecsWith(codecsOf(stream), *settings_, networkSettings(type), configuredCodecs(stream, type),
                             theirs, info);
}

bool Session::negotiateCodecsWith(const CodecInfoList& codecs, const Settings::Session& settings,
                                  const Settings::NetworkTypeSettings& network, const orv::array<orv::string>& configured,
                                  const orv::sdp::media_description& theirs, StreamInfo& info) {
  orv::array<TheirPayload> payloads;
  orv::array_map<orv::string, u32> map;
  readTheirPayloads(codecs, payloads, map, configured, theirs);

  if (settings.DtmfRfc2833.Enabled) {
    for (const TelephoneEventRow& row : kTelephoneEvents) {
      if (row.clockRate != 8000 && settings.DtmfRfc2833.NegotiateOnly8kHzClockRate) continue;
      if (const u32* number = map.find(lowerKey(row.rtpmap))) {
        info.telephoneEvents.insert_or_assign(row.clockRate, *number);
        info.accepted.insert_or_assign(*number, orv::string(row.rtpmap));
      }
    }
  }
  bool chosen = false;
  auto accept = [&](u32 number, const orv::string& text) {
    info.accepted.insert_or_assign(number, text);
    if (chosen) return;
    chosen = true;
    info.chosenCodec = text;
    info.chosenPayload = number;
  };
  if (!network.HonorTheirCodecList) {
    for (const orv::string& wanted : configured) {
      for (const auto& codec : codecs) {
        if (codec->description.defaultPayloadType.ref() != wanted.ref()) continue;
        if (const u32* number = map.find(lowerKey(codec->description.rtpmapEncoding))) {
          accept(*number, codec->description.rtpmapEncoding);
        }
        break;
      }
    }
  } else {
    for (const TheirPayload& payload : payloads) {
      for (const auto& codec : codecs) {
        if (!orv::string::equals_nocase(codec->description.rtpmapEncoding, payload.text)) continue;
        if (configured.contains(codec->description.defaultPayloadType)) accept(payload.number, codec->description.rtpmapEncoding);
        break;
      }
    }
  }
  if (!chosen) return false;
  if (!info.codecOptions.EnforceOurPacketTime) {
    u64 ptime = 0;
    if (parseBounded(theirs.attributes.ptime, 0xFFFFFFFFu, ptime) && ptime > 0) {
      info.codecOptions.PacketTimeInMilliSeconds = static_cast<u32>(ptime);
    }
  }
  for (const auto& codec : codecs) {
    if (!orv::string::equals_nocase(codec->description.rtpmapEncoding, info.chosenCodec)) continue;
    (void)codec->parseFmtp(info.codecOptions.parameters, theirs, orv::format("%{}", info.chosenPayload));
    break;
  }
  for (const auto& entry : info.accepted) info.payloadMap.insert_or_assign(lowerKey(entry.value), entry.key);
  return true;
}

// --- SDES (RFC 4568 section 6.1 and 7.1.2) ---

bool Session::chooseSdesCrypto(SdesChoice& out, orv::sdp::media_description& ours,
                               const orv::sdp::media_description& theirs, MediaStream& stream) {
  for (SdesKey& key : stream.localKeys_.ref()) key.tag = orv::string();
  for (const orv::sdp::crypto* crypto : theirs.attributes.crypto) {
    SdesKey* mine = nullptr;
    for (SdesKey& key : stream.localKeys_.ref()) {
      if (crypto->suite.ref() == orv::protocol::srtp::crypto_suite_name(key.suite)) {
        mine = &key;
        break;
      }
    }
    if (!mine || crypto->key_params.size() != 1) continue;
    const orv::sdp::key_param& parameter = crypto->key_params[0];
    const i32 keyLength = mine->masterKey.size();
    const i32 saltLength = mine->masterSalt.size();
    if (parameter.key_salt.size() != keyLength + saltLength) continue;
    const auto& session = crypto->session_params;
    if (session.unencrypted_srtp() || session.unencrypted_srtcp() || session.unauthenticated_srtp()) continue;
    u64 rate = 0;
    if (!session.kdr.empty()) {
      u64 exponent = 0;
      if (!parseBounded(session.kdr, 24, exponent)) continue;
      rate = exponent == 0 ? 0 : (u64{1} << exponent);
    }
    const auto limits = orv::protocol::srtp::crypto_suite_parameters(mine->suite);
    u64 srtpLifetime = limits.srtp_max_lifetime;
    u64 srtcpLifetime = limits.srtcp_max_lifetime;
    if (!parameter.lifetime.empty()) {
      u64 lifetime = 0;
      const orv::string_const_ref text = parameter.lifetime;
      if (text.size() > 2 && text[0] == '2' && text[1] == '^') {
        u64 exponent = 0;
        if (!parseBounded(text.sub(2), 62, exponent) || exponent < 1) continue;
        lifetime = u64{1} << exponent;
      } else if (!parseBounded(text, (u64{1} << 62) - 1, lifetime)) {
        continue;
      }
      if (lifetime > srtpLifetime || lifetime > srtcpLifetime) continue;
      srtpLifetime = srtcpLifetime = lifetime;
    }
    orv::array<u8> mki;
    if (!parameter.mki.empty()) {
      u64 value = 0;
      u64 length = 0;
      if (!parseBounded(parameter.mki, ~u64{0}, value) || !parseBounded(parameter.mki_length, 8, length) ||
          length < 1) {
        continue;
      }
      // The value must fit its declared length (RFC 4568 section 6.1).
      if (length < 8 && (value >> (8 * length)) != 0) continue;
      for (u64 i = length; i-- > 0;) mki.push_back(static_cast<u8>(value >> (8 * i)));
    }
    out.suite = mine->suite;
    out.ourKey = mine->masterKey;
    out.ourSalt = mine->masterSalt;
    out.theirKey = bytesOf(parameter.key_salt, 0, keyLength);
    out.theirSalt = bytesOf(parameter.key_salt, keyLength, saltLength);
    out.keyDerivationRate = rate;
    out.srtpLifetime = srtpLifetime;
    out.srtcpLifetime = srtcpLifetime;
    out.mki = std::move(mki);
    out.tag = crypto->tag;
    mine->tag = crypto->tag;

    auto answer = orv::make_auto<orv::sdp::crypto>(*crypto);
    orv::sdp::key_param& ourParameter = answer->key_params.ref()[0];
    ourParameter.key_salt = orv::string();
    ourParameter.key_salt.append(orv::string_const_ref(reinterpret_cast<const char*>(mine->masterKey.data()), keyLength));
    ourParameter.key_salt.append(orv::string_const_ref(reinterpret_cast<const char*>(mine->masterSalt.data()), saltLength));
    ours.attributes.crypto.clear();
    ours.attributes.crypto.push_back(std::move(answer));
    return true;
  }
  return false;
}

// --- One audio or video line ---

std::unique_ptr<Session::StreamInfo> Session::processAudioVideo(orv::string& reason, orv::sdp::media_description& ours,
                                                               const orv::sdp::session_description& theirs, i32 index,
                                                               MediaStream& stream, TransportProfile profile,
                                                               const StreamInfo* earlier) {
  const orv::sdp::media_description& their = *theirs.media[index];
  const bool isVideo = &stream == &video_;
  const Private::NetworkType type = networkTypeOf(stream);
  auto info = std::make_unique<StreamInfo>();
  info->mediaIndex = static_cast<u32>(index);
  info->ourHoldState = hold_.ours;
  info->heldByPeer = hold_.theirs == HoldState::Held ? 1 : 0;
  info->codecOptions = networkSettings(type).CodecOptions;

  reason = isVideo ? "No common video format." : "No common audio format.";
  if (!negotiateCodecs(stream, their, type, *info)) return nullptr;

  const orv::sdp::connection* connection =
      !their.connections.empty() ? their.connections[0] : theirs.connection.get();
  reason = "Missing connection information.";
  if (!connection) return nullptr;
  u16 port = 0;
  orv::network::address rtp;
  if (!checkConnection(reason, *connection, 0, rtp, "")) return nullptr;
  reason = "Ill-formed media port.";
  if (!orv::network::parse_uint16(their.port, port)) return nullptr;
  reason = "Media disabled.";
  if (port == 0) return nullptr;
  rtp.port = port;
  orv::network::address rtcp = rtp;
  if (their.attributes.rtcp_connection &&
      !checkConnection(reason, *their.attributes.rtcp_connection, 0, rtcp, " (RTCP)")) {
    return nullptr;
  }
  if (!their.attributes.rtcp_port.empty()) {
    reason = "Ill-formed media port (RTCP).";
    u16 rtcpPort = 0;
    if (!orv::network::parse_uint16(their.attributes.rtcp_port, rtcpPort)) return nullptr;
    reason = "Media port out of range (RTCP).";
    if (rtcpPort == 0) return nullptr;
    rtcp.port = rtcpPort;
  } else if (port == 65535) {
    rtcp.port = 65534;
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::processTheirSessionDescription\nWarning, non-standard hack used.");
      log.set_attribute("State", stateText(state_));
      log.set_attribute("Reason",
                        "The remote party selected port 65535 for RTP data and didn't specify explicit RTCP port "
                        "number.");
      log.set_uint_attribute("Using Remote RTCP Port", 65534);
    }
  } else {
    rtcp.port = static_cast<u16>(port + 1);
  }
  info->theirRtp = rtp;
  info->theirRtcp = rtcp;
  info->rtcpMux = settings_->EnableRtcpMux && their.attributes.rtcp_mux;
  info->theirIceLite = theirs.attributes.ice_lite;
  info->theirIceMismatch = their.attributes.ice.mismatch;
  info->theirCredentials = their.attributes.ice.credentials;
  for (const orv::sdp::candidate& candidate : their.attributes.ice.candidates) {
    if (info->rtcpMux && candidate.component.ref() != "1") continue;
    info->theirCandidates.push_back(candidate);
  }
  if (!their.attributes.ice.remote_candidates.empty()) {
    info->theirRemoteCandidates = std::make_unique<StreamInfo::RemoteCandidates>();
    for (const orv::sdp::remote_candidate& remote : their.attributes.ice.remote_candidates) {
      u16 remotePort = 0;
      (void)orv::network::parse_uint16(remote.port, remotePort);
      orv::network::address address;
      if (!parseAddress(remote.address, remotePort, address)) continue;
      if (remote.component.ref() == "1") info->theirRemoteCandidates->rtp = address;
      if (remote.component.ref() == "2") info->theirRemoteCandidates->rtcp = address;
    }
  }
  const auto& modes = srtp();
  using Mode = Settings::KeyExchangeMode;
  const u32 bit = static_cast<u32>(profile);
  if (modes.Dtls.Mode != Mode::Disabled && (bit & ProfileMask::Secure) != 0) {
    info->theirSetup = their.attributes.setup != orv::sdp::setup::none ? their.attributes.setup : theirs.attributes.setup;
    info->theirFingerprint =
        their.attributes.fingerprint.empty() ? theirs.attributes.fingerprint : their.attributes.fingerprint;
  }

  const bool dtlsUsable = modes.Dtls.Mode != Mode::Disabled && isDtlsUsable(theirs, index);
  if (modes.Sdes.Mode != Mode::Disabled && (bit & ProfileMask::Sdes) != 0) {
    auto choice = std::make_unique<SdesChoice>();
    if (chooseSdesCrypto(*choice, ours, their, stream)) {
      info->sdes = std::move(choice);
    } else {
      reason = "No common cipher suites via SDES.";
      if (modes.Sdes.Mode == Mode::Required) return nullptr;
      // RFC 4568 section 7.1.2: without an acceptable crypto attribute the
      // SAVP line is refused; plaintext is never answered on it. Only DTLS
      // or ZRTP (announced by their zrtp-hash) may still key it.
      const bool zrtpWillKey = modes.Zrtp.Mode != Mode::Disabled && hasAttribute(their, "zrtp-hash:");
      if (!dtlsUsable && !zrtpWillKey) return nullptr;
    }
  }

  if (earlier) {
    reason = "Not better than a previously selected media.";
    const bool earlierDtls = modes.Dtls.Mode != Mode::Disabled && isDtlsUsable(theirs, static_cast<i32>(earlier->mediaIndex));
    const bool better = (info->sdes && !earlier->sdes && !earlierDtls) || (dtlsUsable && !earlierDtls);
    if (!better) return nullptr;
  }

  ours.media = their.media;
  ours.protocol = their.protocol;
  setRtpTransportData(ours, stream, false);
  // RFC 5761 section 5.1.1: an answer multiplexes only what was offered so.
  ours.attributes.rtcp_mux = info->rtcpMux;
  addAnswerPayloadFormats(ours, stream, *info);
  if (modes.Zrtp.Mode != Mode::Disabled) {
    info->theirZrtpHash = zrtpHashOf(their);
    const orv::string hash = stream.network_->zrtpHashAttribute();
    if (!hash.empty()) ours.attributes.other.push_back(hash);
  }
  using orv::sdp::setup;
  if (!info->theirFingerprint.empty() &&
      (info->theirSetup == setup::active || info->theirSetup == setup::passive || info->theirSetup == setup::actpass)) {
    ours.attributes.fingerprint = stream.network_->localFingerprint();
    if (!ours.attributes.fingerprint.empty()) {
      // RFC 5763 section 5 / RFC 8842 section 5.3: the answerer takes the
      // role the offer leaves to it; with actpass we keep the role our
      // DTLS part already has.
      bool passive = info->theirSetup == setup::active;
      if (info->theirSetup == setup::actpass) passive = stream.network_->dtlsRoleState() == 2;
      ours.attributes.setup = passive ? setup::passive : setup::active;
      info->ourDtlsRole = passive ? 2 : 1;
    }
  }
  return info;
}

// --- One text-message line ---

bool Session::processTextMessage(orv::string& reason, orv::sdp::media_description& ours,
                                 const orv::sdp::media_description& theirs, i32 index,
                                 const std::unique_ptr<MessageStream::Info>& earlier,
                                 std::unique_ptr<MessageStream::Info>& made) {
  reason = "Text messages are not desired on local side right now.";
  if ((desiredMedia_ & DesiredMedia::TextMessage) == 0) return false;
  reason = "Problem with text message media local network transport.";
  if (!messages_.transport_) return false;
  const auto state = messages_.transport_->state();
  if (state == Msrp::Core::PrivateSession::State::Initializing || state == Msrp::Core::PrivateSession::State::Error) return false;
  reason = "Already chose an earlier text message media stream.";
  if (earlier) return false;
  auto info = std::make_unique<MessageStream::Info>();
  info->mediaIndex = index;
  reason = "Missing remote path attribute.";
  if (theirs.attributes.path.empty()) return false;
  reason = "Ill-formed MSRP URI in remote path attribute.";
  if (theirs.attributes.path.size() > Msrp::Core::kMaxPathUris) return false;
  Msrp::Core::Path path;
  path.resize(theirs.attributes.path.size());
  for (i32 i = theirs.attributes.path.size(); i-- > 0;) {
    if (!path[i].parse(theirs.attributes.path[i])) return false;
  }
  info->theirPath = std::move(path);
  ours.media = theirs.media;
  ours.protocol = theirs.protocol;
  ours.formats.push_back(orv::string("*"));
  setMsrpTransportData(ours);
  for (const orv::string& type : settings_->Msrp.ContentTypes) ours.attributes.accept_types.push_back(type);
  made = std::move(info);
  return true;
}

// --- The walk ---

void Session::processTheirSessionDescription(orv::sdp::session_description& working,
                                             std::unique_ptr<StreamInfo>& audio, std::unique_ptr<StreamInfo>& video,
                                             std::unique_ptr<MessageStream::Info>& text,
                                             orv::sdp::session_description& theirs) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::processTheirSessionDescription");
    log.set_attribute("State", stateText(state_));
    log.set_attribute("Audio Network Type",
                      audio_.network_ ? Private::networkTypeText(networkTypeOf(audio_)) : orv::string_const_ref("nullptr"));
    log.set_attribute("Video Network Type",
                      video_.network_ ? Private::networkTypeText(networkTypeOf(video_)) : orv::string_const_ref("nullptr"));
    log.set_string_attribute("Our SDP", orv::sdp::redacted(orv::sdp::write(working)));
    log.set_string_attribute("Their SDP", orv::sdp::redacted(orv::sdp::write(theirs)));
  }
  working.media.clear();
  const auto& modes = srtp();
  using Mode = Settings::KeyExchangeMode;

  for (i32 i = 0; i < theirs.media.size(); ++i) {
    const orv::sdp::media_description& their = *theirs.media[i];
    const Kind kind = kindOf(their);
    const TransportProfile profile = parseTransportProfile(their.protocol);
    const u32 bit = static_cast<u32>(profile);
    const bool feedback = profile == TransportProfile::Savpf || profile == TransportProfile::Avpf ||
                          profile == TransportProfile::UdpTlsSavpf;
    const orv::string_const_ref f = feedback ? "F" : "";
    orv::string reason;
    auto ours = orv::make_auto<orv::sdp::media_description>();
    bool accepted = false;
    std::unique_ptr<StreamInfo> made;
    std::unique_ptr<MessageStream::Info> madeText;

    [&] {
      reason = "Media stream is disabled.";
      if (their.port.ref() == "0") return;
      reason = "Unsupported media transport.";
      if (profile == TransportProfile::None) return;
      const bool rtpMedia = kind == Kind::Audio || kind == Kind::Video;
      if ((bit & ProfileMask::Sdes) != 0) {
        reason = orv::format("The specified media type is not supported over RTP/SAVP%{} transport.", f);
        if (!rtpMedia) return;
        const bool crypto = !their.attributes.crypto.empty();
        const bool dtls = isDtlsUsable(theirs, i);
        reason = orv::format("Peer requires secure session via RTP/SAVP%{} but doesn't offer a supported key exchange "
                             "mechanism.", f);
        if (!crypto && !dtls) return;
        if (crypto && !dtls) {
          reason = orv::format("Peer requires secure session via RTP/SAVP%{}+SDES which is disabled on local side.", f);
          if (modes.Sdes.Mode == Mode::Disabled) return;
        } else if (!crypto && dtls) {
          reason = orv::format("Peer requires secure session via RTP/SAVP%{}+DTLS which is disabled on local side.", f);
          if (modes.Dtls.Mode == Mode::Disabled) return;
        } else {
          reason = orv::format("Peer requires secure session via RTP/SAVP%{}+SDES or +DTLS which are both disabled on "
                               "local side.", f);
          if (modes.Sdes.Mode == Mode::Disabled && modes.Dtls.Mode == Mode::Disabled) return;
        }
      } else if ((bit & ProfileMask::Dtls) != 0) {
        reason = orv::format("The specified media type is not supported over UDP/TLS/RTP/SAVP%{} transport.", f);
        if (!rtpMedia) return;
        reason = orv::format("Peer requires secure session via RTP/SAVP%{}+DTLS but doesn't provide all required "
                             "attributes.", f);
        if (!isDtlsUsable(theirs, i)) return;
        reason = orv::format("Peer requires secure session via RTP/SAVP%{}+DTLS which is disabled on local side.", f);
        if (modes.Dtls.Mode == Mode::Disabled) return;
      } else if ((bit & ProfileMask::Plain) != 0) {
        reason = orv::format("The specified media type is not supported over RTP/AVP%{} transport.", f);
        if (!rtpMedia) return;
        reason = orv::format("Not a secure session; RTP/SAVP%{}+SDES or +DTLS is required on local side.", f);
        if (modes.Sdes.Mode == Mode::Required || modes.Dtls.Mode == Mode::Required) return;
      } else {
        reason = "The specified media type is not supported over MSRP transport.";
        if (their.media.ref() != "message") return;
      }
      switch (kind) {
        case Kind::Video: {
          reason = "No video codec is enabled on local side for current network type.";
          if (configuredCodecs(video_, networkTypeOf(video_)).empty()) return;
          reason = "Video is not desired on local side right now.";
          if ((desiredMedia_ & (DesiredMedia::IncomingVideo | DesiredMedia::OutgoingVideo)) == 0) return;
          reason = "Problem with video media local network transport.";
          if (!video_.network_) return;
          made = processAudioVideo(reason, *ours, theirs, i, video_, profile, video.get());
          accepted = made != nullptr;
          return;
        }
        case Kind::Audio: {
          reason = "Audio is not desired on local side right now.";
          if ((desiredMedia_ & DesiredMedia::Audio) == 0) return;
          reason = "Problem with audio media local network transport.";
          if (!audio_.network_) return;
          made = processAudioVideo(reason, *ours, theirs, i, audio_, profile, audio.get());
          accepted = made != nullptr;
          return;
        }
        case Kind::Text:
          accepted = processTextMessage(reason, *ours, their, i, text, madeText);
          return;
        default:
          reason = "Media type not supported.";
          return;
      }
    }();

    if (!accepted) {
      if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
        log.append_message(orv::format("Session::processTheirSessionDescription\nMedia[%{}] rejected.", i));
        log.set_attribute("State", stateText(state_));
        log.set_string_attribute("Reason", reason);
      }
      auto echoed = orv::make_auto<orv::sdp::media_description>(std::move(*theirs.media[i]));
      rejectMediaDescription(*echoed);
      working.media.push_back(std::move(echoed));
      continue;
    }
    working.media.push_back(std::move(ours));
    if (madeText) {
      text = std::move(madeText);
      continue;
    }
    std::unique_ptr<StreamInfo>& slot = kind == Kind::Video ? video : audio;
    if (slot) rejectMediaDescription(*working.media[static_cast<i32>(slot->mediaIndex)]);
    slot = std::move(made);
  }

  {
    orv::auto_ptr_array<orv::sdp::timing> ours = std::move(working.timings);
    working.timings = std::move(theirs.timings);
    theirs.timings = std::move(ours);
  }
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::processTheirSessionDescription");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Our Exit SDP", orv::sdp::redacted(orv::sdp::write(working)));
  }
}

}  // namespace Rtp
