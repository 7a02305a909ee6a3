// The negotiated streams at work: each audio and video stream gets an I/O
// session of the shared media I/O, its outgoing and telephone-event
// payloads, and a network started or updated with the addresses ICE or the
// SDP produced and with its SDES keys; what is no longer negotiated stops.
//
// Lock order (a stream update): the send lock is taken and released to take
// the network out, then the receive lock, and the shared-info lock inside
// it. The I/O threads therefore see either the old stream or the new one,
// never a half-updated one, and send nothing while the network is out.
#include <algorithm>

#include "Rtp_SessionIceAgent.h"
#include "Rtp_StreamSharedState.h"
#include "orv_format.h"
#include "orv_ice_xml.h"
#include "orv_incident.h"

namespace Rtp {

namespace {

// The network writes these into every RTP and telephone-event header it
// sends. Taken outside the receive lock: the receive path holds the stream
// lock while it delivers into the stream.
void publishPayloadNumbers(Private::StreamSharedState& shared, const Session::MediaStream::SharedInfo& payloads) {
  std::lock_guard<Private::RankedMutex> hold(shared.lock);
  shared.payloadType = static_cast<u32>(payloads.outgoingPayload);
  shared.telephoneEventPayloadType = payloads.telephoneEventPayload;
}

bool sameCodecOptions(const Settings::CodecOptions& a, const Settings::CodecOptions& b) noexcept {
  return a.PacketTimeInMilliSeconds == b.PacketTimeInMilliSeconds && a.EnforceOurPacketTime == b.EnforceOurPacketTime &&
         a.parameters.flags == b.parameters.flags && a.parameters.frameLengthMs == b.parameters.frameLengthMs;
}

bool sameAccepted(const orv::array_map<u32, orv::string>& a, const orv::array_map<u32, orv::string>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a.at_index(i).key != b.at_index(i).key || a.at_index(i).value.ref() != b.at_index(i).value.ref()) return false;
  }
  return true;
}

// An I/O session encodes and decodes by these three; any change needs a new
// one, while a new address or direction does not.
bool keepsIoSession(const Session::StreamInfo& before, const Session::StreamInfo& after) noexcept {
  return sameCodecOptions(before.codecOptions, after.codecOptions) &&
         before.chosenCodec.ref() == after.chosenCodec.ref() && sameAccepted(before.accepted, after.accepted);
}

bool isEmptyAddress(const orv::network::address& value) noexcept {
  static const u16 kUnset[8] = {};
  return value.host_name.empty() && value.ipv4 == 0 && std::equal(value.ipv6, value.ipv6 + 8, kUnset);
}

std::unique_ptr<Private::NetworkSrtp::Keys> keysOf(const Session::SdesChoice& choice) {
  auto keys = Private::NetworkSrtp::Keys::forProfile(choice.suite);
  keys->localMasterKey = choice.ourKey;
  keys->localMasterSalt = choice.ourSalt;
  keys->remoteMasterKey = choice.theirKey;
  keys->remoteMasterSalt = choice.theirSalt;
  keys->mki = choice.mki;
  if (choice.srtpLifetime != 0) keys->maxSrtpPackets = choice.srtpLifetime;
  if (choice.srtcpLifetime != 0) keys->maxSrtcpPackets = choice.srtcpLifetime;
  keys->keyDerivationRate = static_cast<i64>(choice.keyDerivationRate);
  return keys;
}

orv::string addressText(const orv::network::address& value) { return value.format(); }

// The valid list is sorted by priority: the first pair of a component is
// its best.
Session::Ice::PairRef bestValidPair(const orv::array<Session::Ice::PairRef>& valid, i32 component) {
  for (const Session::Ice::PairRef& pair : valid) {
    if (pair->local->component == component) return pair;
  }
  return Session::Ice::PairRef();
}

// "local -> remote" of a pair, "nullptr" without one.
orv::string pairText(const Session::Ice::PairRef& pair) {
  if (!pair) return orv::string("nullptr");
  return orv::format("%{} -> %{}", pair->local->address.format(), pair->remote->address.format());
}

}  // namespace

// --- The stream update ---

void Session::updateStreams(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video,
                            std::unique_ptr<MessageStream::Info> text) {
  // What a network learned belongs to the previous negotiation.
  for (MediaStream* stream : {&audio_, &video_}) {
    stream->learnedRtp_ = orv::network::address();
    stream->learnedRtcp_ = orv::network::address();
  }
  const bool audioPresent = audio != nullptr;
  const bool videoPresent = video != nullptr;
  const bool audioHeld = audio && audio->heldByPeer != 0;
  const bool videoHeld = video && video->heldByPeer != 0;
  if (audio) {
    updateAudioStream(std::move(audio));
  } else {
    stopAudioStream();
  }
  if (video) {
    updateVideoStream(std::move(video));
  } else {
    stopVideoStream();
  }
  if (text) {
    updateTextMessageStream(std::move(text));
  } else {
    stopTextMessageStream();
  }

  const HoldState theirs =
      (!audioPresent || audioHeld) && (!videoPresent || videoHeld) ? HoldState::Held : HoldState::Active;
  if (theirs != hold_.theirs) {
    hold_.theirs = theirs;
    holdNotifier_.post();
  }
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::updateStreams");
    log.set_attribute("State", stateText(state_));
    if (!ice_->streams().empty()) {
      log.append_message("\nFinished updating ICE state based on the received SDP.");
      ice_->logState(log, {});
    }
  }
}

void Session::updateAudioStream(std::unique_ptr<StreamInfo> info) { updateMediaStream(audio_, std::move(info)); }

void Session::updateVideoStream(std::unique_ptr<StreamInfo> info) { updateMediaStream(video_, std::move(info)); }

void Session::updateMediaStream(MediaStream& stream, std::unique_ptr<StreamInfo> info) {
  const bool isVideo = &stream == &video_;
  const char* function = isVideo ? "Rtp::Session::updateVideoStream" : "Rtp::Session::updateAudioStream";
  if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
    log.append_message(function);
    log.append_message(isVideo ? "\nChosen outgoing video format." : "\nChosen outgoing audio format.");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Media Index", orv::format("%{}", info->mediaIndex));
    log.set_string_attribute("Payload Number", orv::format("%{}", info->chosenPayload));
    log.set_attribute("Payload Name", info->chosenCodec);
  }

  // Without its network the stream sends nothing until the update is done.
  std::unique_ptr<Private::SessionNetwork> network;
  {
    std::lock_guard<std::mutex> hold(stream.sendLock_);
    network = std::move(stream.network_);
  }
  Private::NetworkType type = Private::NetworkType::Wifi;
  if (network) {
    const std::optional<orv::network::address> selected = iceSelectedLocalRtp(stream);
    type = network->networkType(selected ? *selected : stream.offeredRtpAddress(*network));
  }
  const Settings::NetworkTypeSettings& typeSettings = networkSettings(type);

  std::unique_ptr<StreamInfo> old;
  std::unique_ptr<Private::MediaIoSession> replaced;
  MediaStream::SharedInfo payloads;
  {
    std::lock_guard<std::mutex> hold(stream.receiveLock_);
    if (stream.info_) {
      // Their answer may leave out the connection address: media keeps
      // flowing to the one in use.
      if (isEmptyAddress(info->theirRtp)) info->theirRtp = stream.info_->theirRtp;
      if (isEmptyAddress(info->theirRtcp)) info->theirRtcp = stream.info_->theirRtcp;
      if (stream.io_ && !keepsIoSession(*stream.info_, *info)) replaced = std::move(stream.io_);
    }
    old = std::move(stream.info_);
    stream.info_ = std::move(info);
    const StreamInfo& current = *stream.info_;

    if (!stream.io_) {
      Private::MediaIo* io = isVideo ? context_->videoIo() : context_->audioIo();
      if (io) {
        Private::MediaIoRequest request;
        request.jitterBuffer = isVideo ? &typeSettings.JitterBuffer.Video : &typeSettings.JitterBuffer.Audio;
        request.codecOptions = &current.codecOptions;
        request.chosenCodec = current.chosenCodec;
        request.payloadSink = &stream;
        request.accepted = &current.accepted;
        stream.io_ = io->createSession(request);
      }
      if (stream.io_) {
        joinIoGroup(stream);
        if (!isVideo) stream.io_->setEnergyUpdatePeriods(stream.incomingEnergyPeriod_, stream.outgoingEnergyPeriod_);
      }
    }

    {
      std::lock_guard<std::mutex> shared(stream.sharedLock_);
      stream.shared_.outgoingPayload = static_cast<i32>(current.chosenPayload);
      stream.shared_.telephoneEventPayload = isVideo ? -1 : telephoneEventPayload(current);
      stream.shared_.encoderReference = stream.io_ ? stream.io_->encoderReference() : 0;
      payloads = stream.shared_;
    }

    if (stream.io_) {
      stream.io_->setDirection(hold_, current.theirDirection);
      if (isVideo) {
        stream.io_->setDesiredVideo((desiredMedia_ & DesiredMedia::IncomingVideo) != 0,
                                    (desiredMedia_ & DesiredMedia::OutgoingVideo) != 0);
      }
      if (stream.earlySessionConcluded_) stream.io_->earlySessionEnded();
    }
  }
  publishPayloadNumbers(*stream.sharedState_, payloads);
  if (replaced) {
    replaced->leaveGroup();
    replaced.reset();
  }

  if (network) startOrUpdateNetwork(stream, *network);
  {
    std::lock_guard<std::mutex> hold(stream.sendLock_);
    stream.network_ = std::move(network);
  }
  old.reset();
}

i32 Session::telephoneEventPayload(const StreamInfo& info) const {
  if (info.telephoneEvents.empty()) return -1;
  u32 rate = 0;
  for (const auto& codec : context_->audioCodecs()) {
    if (orv::string::equals_nocase(codec->description.rtpmapEncoding, info.chosenCodec)) {
      rate = codec->description.clockRate;
      break;
    }
  }
  if (const u32* payload = info.telephoneEvents.find(rate)) return static_cast<i32>(*payload);
  // The map is sorted by clock rate: its first entry is the lowest rate.
  const auto& lowest = info.telephoneEvents.at_index(0);
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::updateAudioStream");
    log.append_message(orv::format("\nProper telephone-event/%{} payload is not available.", rate));
    log.append_message(orv::format("\nUsing telephone-event/%{} instead.", lowest.key));
    log.set_attribute("State", stateText(state_));
  }
  return static_cast<i32>(lowest.value);
}

void Session::joinIoGroup(MediaStream& stream) {
  if (!group_) return;
  const bool isVideo = &stream == &video_;
  const auto& members = group_->members_;
  for (auto other = members.rbegin(); other != members.rend(); ++other) {
    if (*other == this) continue;
    MediaStream& theirs = isVideo ? (*other)->video_ : (*other)->audio_;
    if (!theirs.io_) continue;
    stream.io_->joinGroupOf(*theirs.io_, group_->active_);
    return;
  }
}

void Session::Group::activate(bool on) {
  active_ = on;
  for (const bool video : {false, true}) {
    for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
      MediaStream& stream = video ? (*member)->video_ : (*member)->audio_;
      if (!stream.io_) continue;
      stream.io_->setGroupActive(on);
      break;
    }
  }
}

// --- Stopping ---

void Session::stopAudioStream() { stopMediaStream(audio_); }

void Session::stopVideoStream() { stopMediaStream(video_); }

void Session::stopMediaStream(MediaStream& stream) {
  if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
    log.append_message(&stream == &video_ ? "Rtp::Session::stopVideoStream" : "Rtp::Session::stopAudioStream");
    log.set_attribute("State", stateText(state_));
  }
  {
    // The network stays with the stream, Ready for a later update.
    std::lock_guard<std::mutex> hold(stream.sendLock_);
    if (stream.network_ && stream.network_->state() == Private::SessionNetwork::Started) stream.network_->stop();
  }
  if (!stream.io_) return;
  std::unique_ptr<Private::MediaIoSession> io;
  std::unique_ptr<StreamInfo> info;
  {
    std::lock_guard<std::mutex> hold(stream.receiveLock_);
    io = std::move(stream.io_);
    {
      std::lock_guard<std::mutex> shared(stream.sharedLock_);
      stream.shared_ = MediaStream::SharedInfo{0, -1, 0};
    }
    info = std::move(stream.info_);
  }
  publishPayloadNumbers(*stream.sharedState_, MediaStream::SharedInfo{0, -1, 0});
  io->leaveGroup();
}

// --- The network's addresses and keys ---

void Session::startOrUpdateNetwork(MediaStream& stream, Private::SessionNetwork& network) {
  static constexpr const char* kFunction = "Rtp::Session::MediaStream::startOrUpdateNetwork";
  const StreamInfo* info = stream.info_.get();
  const IceChoice ice = iceChoice(stream);
  if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
    log.append_message(kFunction);
    log.set_attribute("ICE Check List State", ice.checkListState);
    log.set_attribute("All Comps Have Valid Pair", ice.allComponentsValid ? "Yes" : "No");
  }
  if (ice.usesBestValidPairs) {
    if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
      log.append_message(kFunction);
      log.set_attribute("RTP Candidate", ice.rtpPairText);
      log.set_attribute("RTCP Candidate", ice.rtcpPairText);
    }
  }

  const bool useIncoming = settings_->NatTraversal.UseIncomingMediaAddressForOutgoingMedia;
  const orv::network::address theirRtp = info ? info->theirRtp : orv::network::address();
  const orv::network::address theirRtcp = info ? info->theirRtcp : orv::network::address();
  if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
    log.append_message(kFunction);
    log.set_string_attribute(
        "Available Local Addresses",
        orv::format(" RTP (SDP): %{}\nRTCP (SDP): %{}\n RTP (ICE): %{}\nRTCP (ICE): %{}",
                    addressText(stream.offeredRtpAddress(network)), addressText(stream.offeredRtcpAddress(network)),
                    addressText(ice.rtp ? ice.rtp->local : orv::network::address()),
                    addressText(ice.rtcp ? ice.rtcp->local : orv::network::address())));
    log.set_string_attribute(
        "Available Remote Addresses",
        orv::format(" RTP (SDP): %{}\nRTCP (SDP): %{}\n RTP (ICE): %{}\nRTCP (ICE): %{}\n RTP (Inc): %{}\nRTCP (Inc): %{}",
                    addressText(theirRtp), addressText(theirRtcp),
                    addressText(ice.rtp ? ice.rtp->remote : orv::network::address()),
                    addressText(ice.rtcp ? ice.rtcp->remote : orv::network::address()), addressText(stream.learnedRtp_),
                    addressText(stream.learnedRtcp_)));
    log.set_attribute("Use Incoming", useIncoming ? "Yes" : "No");
  }

  const orv::network::address sdpRtp =
      useIncoming && !isEmptyAddress(stream.learnedRtp_) ? stream.learnedRtp_ : theirRtp;
  const orv::network::address sdpRtcp =
      useIncoming && !isEmptyAddress(stream.learnedRtcp_) ? stream.learnedRtcp_ : theirRtcp;
  Private::MediaAddresses next;
  next.localRtp = ice.rtp ? ice.rtp->localBase : stream.offeredRtpAddress(network);
  next.remoteRtp = ice.rtp ? ice.rtp->remote : sdpRtp;
  next.localRtcp = ice.rtcp ? ice.rtcp->localBase : stream.offeredRtcpAddress(network);
  next.remoteRtcp = ice.rtcp ? ice.rtcp->remote : sdpRtcp;
  if (auto log = orv::incident::debug(ORV_HERE, stream.tag_)) {
    log.append_message(kFunction);
    log.set_string_attribute("Selected Local Addresses",
                             orv::format(" RTP: %{}; was %{}\nRTCP: %{}; was %{}", addressText(next.localRtp),
                                         addressText(stream.selection_.localRtp), addressText(next.localRtcp),
                                         addressText(stream.selection_.localRtcp)));
    log.set_string_attribute("Selected Remote Addresses",
                             orv::format(" RTP: %{}; was %{}\nRTCP: %{}; was %{}", addressText(next.remoteRtp),
                                         addressText(stream.selection_.remoteRtp), addressText(next.remoteRtcp),
                                         addressText(stream.selection_.remoteRtcp)));
  }

  const u32 state = network.state();
  std::unique_ptr<Private::NetworkSrtp::Keys> keys;
  u8 digest[20] = {};
  if (info && info->sdes) {
    keys = keysOf(*info->sdes);
    keys->fingerprint(digest);
    if (std::equal(digest, digest + 20, stream.sdesDigest_)) keys.reset();
  }
  if (next == stream.selection_ && !keys && state == Private::SessionNetwork::Started) return;

  stream.selection_ = next;
  if (state != Private::SessionNetwork::Ready && state != Private::SessionNetwork::Started) return;
  // The digest moves only with keys the network really took: a network that
  // was still preparing gets them at its start.
  if (keys) std::copy(digest, digest + 20, stream.sdesDigest_);
  Private::MediaParameters parameters;
  parameters.addresses = next;
  parameters.rtcpMux = info && info->rtcpMux;
  parameters.ourDtlsRole = info ? info->ourDtlsRole : 0;
  if (info) parameters.theirFingerprint = info->theirFingerprint;
  parameters.sdesKeys = std::move(keys);
  if (info) parameters.theirZrtpHash = info->theirZrtpHash;
  if (state == Private::SessionNetwork::Ready) {
    network.start(std::move(parameters));
  } else {
    network.update(std::move(parameters));
  }
}

// --- What ICE found ---

Session::IceChoice Session::iceChoice(const MediaStream& stream) const {
  const Ice::Stream& record = ice_->stream(stream);
  IceChoice choice;
  choice.checkListState = orv::network::ice::check_list_state_name(record.checkList.state);
  const Ice::PairRef bestRtp = bestValidPair(record.validList, 1);
  const Ice::PairRef bestRtcp = bestValidPair(record.validList, 2);
  const bool wantsRtcp = orv::network::ice::has_pair_for_component(record.checkList.pairs, 2);
  choice.allComponentsValid = bestRtp && (!wantsRtcp || bestRtcp);
  const bool useValid = record.checkList.state == Ice::ListState::running && choice.allComponentsValid;
  auto addresses = [](const Ice::PairRef& pair, std::optional<IcePairAddresses>& out) {
    if (!pair) return;
    out.emplace();
    out->local = pair->local->address;
    out->localBase = pair->local->base ? pair->local->base->address : pair->local->address;
    out->remote = pair->remote->address;
  };
  addresses(useValid ? bestRtp : record.selectedRtp, choice.rtp);
  addresses(useValid ? bestRtcp : record.selectedRtcp, choice.rtcp);
  if (useValid) {
    choice.usesBestValidPairs = true;
    choice.rtpPairText = pairText(bestRtp);
    choice.rtcpPairText = pairText(bestRtcp);
  }
  return choice;
}

std::optional<orv::network::address> Session::iceSelectedLocalRtp(const MediaStream& stream) const {
  const Ice::PairRef& selected = ice_->stream(stream).selectedRtp;
  if (!selected) return std::nullopt;
  return selected->local->address;
}

// --- Latching ---

bool Session::usesSrtp(const MediaStream& stream, const Private::LearnedAddresses& learned) const {
  const StreamInfo& info = *stream.info_;
  return info.sdes || info.ourDtlsRole != 0 || srtp().Zrtp.Mode == Settings::KeyExchangeMode::Required ||
         learned.srtpActive;
}

void Session::refreshLearnedAddresses(MediaStream& stream) {
  Private::SessionNetwork* network = stream.network_.get();
  if (!network || !stream.info_) return;
  const Private::LearnedAddresses learned = network->learnedRemoteAddresses();
  // Anyone can send a packet from anywhere: where SRTP protects the stream,
  // only a source that proved it holds the keys may redirect our media.
  const bool secured = usesSrtp(stream, learned);
  bool changed = false;
  auto take = [&](const orv::network::address& candidate, bool authenticated, orv::network::address& held) {
    if (isEmptyAddress(candidate) || candidate == held || (secured && !authenticated)) return;
    held = candidate;
    changed = true;
  };
  take(learned.rtp, learned.rtpAuthenticated, stream.learnedRtp_);
  take(learned.rtcp, learned.rtcpAuthenticated, stream.learnedRtcp_);
  if (changed) startOrUpdateNetwork(stream, *network);
}

// --- Video acceptability ---

bool Session::hasAcceptableVideo(const Context& context, const Settings::Session& settings, Private::NetworkType type,
                                 const orv::sdp::session_description& theirs) {
  const Settings::NetworkTypeSettings& network =
      type == Private::NetworkType::ThreeG ? settings.PerNetworkType.ThreeG : settings.PerNetworkType.Wifi;
  if (network.Codecs.Video.empty()) return false;
  for (i32 i = theirs.media.size(); i-- > 0;) {
    const orv::sdp::media_description& media = *theirs.media[i];
    if (media.media.ref() != "video" || media.port.ref() == "0") continue;
    StreamInfo scratch;
    scratch.codecOptions = network.CodecOptions;
    if (negotiateCodecsWith(context.videoCodecs(), settings, network, network.Codecs.Video, media, scratch)) return true;
  }
  return false;
}

}  // namespace Rtp
