// What the session tells its owner about its media: the media, NAT traversal
// and security status (collected on every tick, posted when they differ
// from what was delivered), the call's statistics with the outgoing video
// bit rate adapted to loss, and the audio settings handed to the audio I/O.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "Rtp_Session.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_StreamSharedState.h"
#include "orv_format.h"
#include "orv_incident.h"

namespace Rtp {

namespace {

orv::string_const_ref yesNo(bool value) { return value ? "Yes" : "No"; }

orv::string_const_ref iceStateText(u32 state) {
  switch (state) {
    case 0: return "Off";
    case 1: return "Running";
    case 2: return "Completed";
    case 3: return "Failed";
  }
  return "!!!";
}

orv::string flowText(const orv::string& codec, bool active) {
  return orv::format("%{}; %{}", codec.empty() ? orv::string_const_ref("-") : codec.ref(),
                     active ? "Active" : "Inactive");
}

bool isSpecified(const orv::network::address& value) {
  return !value.host_name.empty() || value.ipv4 != 0 || value.has_ipv6();
}

bool receives(u32 direction) {
  return direction == static_cast<u32>(orv::sdp::direction::sendonly) ||
         direction == static_cast<u32>(orv::sdp::direction::sendrecv);
}

bool sends(u32 direction) {
  return direction == static_cast<u32>(orv::sdp::direction::recvonly) ||
         direction == static_cast<u32>(orv::sdp::direction::sendrecv);
}

orv::string addressText(const void* object) {
  return orv::format("%{X}", static_cast<u64>(reinterpret_cast<std::uintptr_t>(object)));
}

// Audio: reduce from 2 % median loss; video from 5 %; raise only while the
// reported loss stays below 2 % (audio) and 3 % (video).
constexpr i32 kAudioLossLimit = 2;
constexpr i32 kVideoLossLimit = 5;
constexpr i32 kVideoGoodLimit = 3;

}  // namespace

bool Session::MediaStatus::operator==(const MediaStatus& other) const {
  return audioIncoming == other.audioIncoming && audioOutgoing == other.audioOutgoing &&
         audioIncomingCodec == other.audioIncomingCodec && audioOutgoingCodec == other.audioOutgoingCodec &&
         videoIncoming == other.videoIncoming && videoOutgoing == other.videoOutgoing &&
         videoIncomingCodec == other.videoIncomingCodec && videoOutgoingCodec == other.videoOutgoingCodec;
}

bool Session::NatTraversalStatus::operator==(const NatTraversalStatus& other) const {
  return local.localAddress == other.local.localAddress && local.interfaceName == other.local.interfaceName &&
         natDetected == other.natDetected && symmetricNatDetected == other.symmetricNatDetected &&
         relayInUse == other.relayInUse && relayServer == other.relayServer && iceState == other.iceState &&
         iceFoundSomeValidPair == other.iceFoundSomeValidPair;
}

bool Session::SecurityReport::operator==(const SecurityReport& other) const {
  return mediaRunning == other.mediaRunning && state == other.state && kind == other.kind &&
         incomingCipher == other.incomingCipher && outgoingCipher == other.outgoingCipher;
}

void Session::LossHistory::add(i32 sample) noexcept {
  samples[next] = sample;
  next = (next + 1) % 5;
  if (next == 0) full = true;
}

i32 Session::LossHistory::median() const noexcept {
  i32 sorted[5];
  std::copy(samples, samples + 5, sorted);
  std::sort(sorted, sorted + 5);
  return sorted[2];
}

// --- Collecting ---

bool Session::collectMediaStatus() {
  MediaStatus next = mediaCollected_;
  auto take = [](const StreamInfo* info, const auto* io, bool& incoming, bool& outgoing, orv::string& in,
                 orv::string& out) {
    if (!io) {
      incoming = false;
      outgoing = false;
      return;
    }
    const Private::MediaIoStatus status = io->mediaStatus();
    in = status.incomingCodec;
    out = status.outgoingCodec;
    incoming = info && receives(info->theirDirection);
    outgoing = info && sends(info->theirDirection);
  };
  take(audio_.info(), audioIo_.get(), next.audioIncoming, next.audioOutgoing, next.audioIncomingCodec,
       next.audioOutgoingCodec);
  take(video_.info(), videoIo_.get(), next.videoIncoming, next.videoOutgoing, next.videoIncomingCodec,
       next.videoOutgoingCodec);
  if (next == mediaCollected_) return false;
  mediaCollected_ = std::move(next);
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::collectMediaStatus\nMedia status changed.");
    log.set_attribute("State", stateText(state_));
    const MediaStatus& m = mediaCollected_;
    log.set_string_attribute("Audio Incoming", flowText(m.audioIncomingCodec, m.audioIncoming));
    log.set_string_attribute("Audio Outgoing", flowText(m.audioOutgoingCodec, m.audioOutgoing));
    log.set_string_attribute("Video Incoming", flowText(m.videoIncomingCodec, m.videoIncoming));
    log.set_string_attribute("Video Outgoing", flowText(m.videoOutgoingCodec, m.videoOutgoing));
  }
  return true;
}

bool Session::collectNatTraversalStatus() {
  Private::NetworkNatStatus audio, video;
  {
    std::lock_guard<std::mutex> hold(audio_.sendLock_);
    if (audio_.network_) audio = audio_.network_->natTraversalStatus();
  }
  {
    std::lock_guard<std::mutex> hold(video_.sendLock_);
    if (video_.network_) video = video_.network_->natTraversalStatus();
  }
  NatTraversalStatus next;
  if (isSpecified(audio.localAddress)) next.local = audio;
  else if (isSpecified(video.localAddress)) next.local = video;
  next.natDetected = audio.natDetected || video.natDetected;
  next.symmetricNatDetected = audio.symmetricNatDetected || video.symmetricNatDetected;
  next.relayInUse = audio.relayInUse || video.relayInUse;
  if (audio.relayInUse) next.relayServer = audio.relayServer;
  else if (video.relayInUse) next.relayServer = video.relayServer;
  if (!ice_->streams().empty()) {
    switch (ice_->state()) {
      case Ice::ListState::running: next.iceState = 1; break;
      case Ice::ListState::completed: next.iceState = 2; break;
      case Ice::ListState::failed: next.iceState = 3; break;
    }
    next.iceFoundSomeValidPair = ice_->hasValidPairForEveryComponent(ice_->stream(audio_));
  }
  if (next == natCollected_) return false;
  natCollected_ = std::move(next);
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    const NatTraversalStatus& n = natCollected_;
    log.append_message("Rtp::Session::collectNatTraversalStatus\nNAT traversal status changed.");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Local Address", orv::format("%{}[%{}@%{}]", n.local.label, n.local.localAddress.format(),
                                                          n.local.interfaceName));
    log.set_attribute("Detected NAT", yesNo(n.natDetected));
    log.set_attribute("Detected Symmetric NAT", yesNo(n.symmetricNatDetected));
    log.set_attribute("Using Relay Server", yesNo(n.relayInUse));
    log.set_string_attribute("Relay Server Address", n.relayServer.format());
    log.set_attribute("Ice State", iceStateText(n.iceState));
    log.set_attribute("Ice Found Some Valid Pair", yesNo(n.iceFoundSomeValidPair));
  }
  return true;
}

bool Session::collectSecurityStatus() {
  // One block's lock at a time: the network takes them in its own order.
  auto copy = [](const MediaStream& stream, bool running) {
    SecurityReport report;
    {
      std::lock_guard hold(stream.sharedState_->lock);
      const Private::SecurityStatus& status = stream.sharedState_->security;
      report.state = status.state;
      report.kind = static_cast<u32>(status.kind);
      report.incomingCipher = status.incomingDescription;
      report.outgoingCipher = status.outgoingDescription;
    }
    report.mediaRunning = running;
    return report;
  };
  SecurityReport audio = copy(audio_, audioIo_ != nullptr);
  SecurityReport video = copy(video_, videoIo_ != nullptr);
  if (audio == audioSecurityCollected_ && video == videoSecurityCollected_) return false;
  audioSecurityCollected_ = std::move(audio);
  videoSecurityCollected_ = std::move(video);
  logOperation("Rtp::Session::collectSecurityStatus\nSecurity status changed.");
  return true;
}

void Session::collectStatus() {
  bool post = false;
  if (collectMediaStatus() && statusNotifier_.has_pending() && !(mediaCollected_ == mediaDelivered_)) post = true;
  if (collectSecurityStatus() && statusNotifier_.has_pending() &&
      (!(audioSecurityCollected_ == audioSecurityDelivered_) ||
       !(videoSecurityCollected_ == videoSecurityDelivered_))) {
    post = true;
  }
  if (collectNatTraversalStatus() && statusNotifier_.has_pending() && !(natCollected_ == natDelivered_)) post = true;
  // One message carries any number of changes: the owner reads the
  // reports when it runs.
  if (post) statusNotifier_.post();
}

Session::MediaStatus Session::mediaStatus() {
  collectMediaStatus();
  return mediaCollected_;
}

Session::NatTraversalStatus Session::natTraversalStatus() {
  collectNatTraversalStatus();
  return natCollected_;
}

std::pair<Session::SecurityReport, Session::SecurityReport> Session::securityStatus() {
  collectSecurityStatus();
  return {audioSecurityCollected_, videoSecurityCollected_};
}

void Session::setStatusObserver(orv::auto_ptr<orv::message>&& message) {
  statusNotifier_.set_pending(std::move(message));
  mediaDelivered_ = mediaCollected_;
  natDelivered_ = natCollected_;
  audioSecurityDelivered_ = audioSecurityCollected_;
  videoSecurityDelivered_ = videoSecurityCollected_;
}

// --- Statistics ---

Session::Statistics& Session::updateStats(Statistics& stats) {
  bool audioActive = false, videoActive = false;
  {
    std::lock_guard<std::mutex> hold(audio_.sendLock_);
    audioActive = audio_.network_ && audioIo_;
  }
  {
    std::lock_guard<std::mutex> hold(video_.sendLock_);
    videoActive = video_.network_ && videoIo_;
  }
  // Fills `record` from the stream's counters and returns whether a new
  // report of the peer may steer our sending.
  auto fill = [](MediaStream& stream, StatisticsBase& base, Statistics& record, LossHistory& incoming,
                 LossHistory& reported, u64& seenCounter) {
    {
      std::lock_guard hold(stream.sharedState_->lock);
      const Private::StreamSharedState& shared = *stream.sharedState_;
      record.packetsSent = shared.rtpPacketsSent;
      record.bytesSent = shared.bytesSent;
      record.packetsReceived = shared.packetsReceived;
      record.bytesReceived = shared.bytesReceived;
      u64 expected = 0, received = 0;
      if (shared.receiveStatistics) {
        const u64 maximum = shared.receiveStatistics->extendedMaximum;
        const u64 count = shared.receiveStatistics->received;
        expected = maximum >= base.expected ? maximum - base.expected : 0;
        received = count >= base.received ? count - base.received : 0;
        base.expected = maximum;
        base.received = count;
      }
      record.incomingLossPercent =
          expected == 0 || received > expected ? 0 : static_cast<i32>((expected - received) * 100 / expected);
    }
    incoming.add(record.incomingLossPercent);
    Private::PeerReceiverReport report;
    {
      std::lock_guard<std::mutex> hold(stream.sendLock_);
      if (stream.network_) report = stream.network_->peerReceiverReport();
    }
    bool fresh = report.counter != seenCounter;
    seenCounter = report.counter;
    // Under SRTP a report that failed (or skipped) authentication could be
    // anyone's: it must not throttle or raise our video.
    if (fresh && !Private::Rtcp::mayActOn(report.protection, report.authenticated)) fresh = false;
    if (fresh) {
      ++base.trustedReports;
      base.reportedLoss = report.lossPercent;
      reported.add(report.lossPercent);
    }
    record.receiverReports = base.trustedReports;
    record.reportedLossPercent = base.reportedLoss;
    return fresh;
  };

  bool newAudioReport = false, newVideoReport = false;
  if (audioActive) {
    newAudioReport = fill(audio_, audioInterval_, stats, incomingAudioLoss_, reportedAudioLoss_, audioReportCounter_);
  }
  if (videoActive) {
    Statistics scratch;
    newVideoReport = fill(video_, videoInterval_, scratch, incomingVideoLoss_, reportedVideoLoss_, videoReportCounter_);
  }
  if (!audioActive || !videoActive || hold_.ours != HoldState::Active || hold_.theirs != HoldState::Active) {
    return stats;
  }

  const char* reason = nullptr;
  i32 loss = 0;
  if (!reportedAudioLoss_.full && incomingAudioLoss_.full && incomingAudioLoss_.median() >= kAudioLossLimit) {
    reason = "Incoming audio packet loss too high.";
    loss = incomingAudioLoss_.median();
  } else if (newAudioReport && reportedAudioLoss_.full && reportedAudioLoss_.median() >= kAudioLossLimit) {
    reason = "Reported outgoing audio packet loss too high.";
    loss = reportedAudioLoss_.median();
  } else if (!reportedVideoLoss_.full && incomingVideoLoss_.full && incomingVideoLoss_.median() >= kVideoLossLimit) {
    reason = "Incoming video packet loss too high.";
    loss = incomingVideoLoss_.median();
  } else if (newVideoReport && reportedVideoLoss_.full && reportedVideoLoss_.median() >= kVideoLossLimit) {
    reason = "Reported outgoing video packet loss too high.";
    loss = reportedVideoLoss_.median();
  }
  if (reason) {
    const float factor = std::clamp(1.0f - static_cast<float>(loss) / 100.0f, 0.5f, 0.9f);
    if (videoIo_->scaleOutgoingBitRate(factor)) {
      if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
        log.append_message(orv::format("Rtp::Session::updateStats\n%{}\nReducing outgoing video bit rate by %{}%.",
                                       reason, static_cast<i32>((1.0f - factor) * 100.0f + 0.001f)));
        log.set_attribute("State", stateText(state_));
        log.set_string_attribute("Packet Loss", orv::format("%{}%", loss));
      }
    }
    return stats;
  }
  if ((newAudioReport || newVideoReport) && reportedAudioLoss_.full && reportedAudioLoss_.median() < kAudioLossLimit &&
      reportedVideoLoss_.full && reportedVideoLoss_.median() < kVideoGoodLimit &&
      videoIo_->scaleOutgoingBitRate(1.1f)) {
    logOperation("Rtp::Session::updateStats\nGood reception conditions detected.\nIncreasing outgoing video bit rate "
                 "by 10%.");
  }
  return stats;
}

// --- Audio settings ---

void Session::setIncomingAudioEnergyUpdatePeriod(double seconds) {
  logSetting("Rtp::Session::setIncomingAudioEnergyUpdatePeriod", "Update Period", orv::format("%{f} s", seconds));
  incomingEnergyPeriod_ = seconds;
  if (audioIo_) audioIo_->setIncomingEnergyUpdatePeriod(seconds);
}

void Session::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
  logSetting("Rtp::Session::setOutgoingAudioEnergyUpdatePeriod", "Update Period", orv::format("%{f} s", seconds));
  outgoingEnergyPeriod_ = seconds;
  if (audioIo_) audioIo_->setOutgoingEnergyUpdatePeriod(seconds);
}

void Session::setMohSource(std::unique_ptr<Private::AudioDataSource> source) {
  logSetting("Rtp::Session::setMohSource", "Moh Source", addressText(source.get()));
  if (audioIo_) audioIo_->setMohSource(source.get());
  mohSource_ = std::move(source);
}

void Session::setRbtSource(std::unique_ptr<Private::AudioDataSource> source) {
  logSetting("Rtp::Session::setRbtSource", "Rbt Source", addressText(source.get()));
  if (audioIo_) audioIo_->setRbtSource(source.get());
  rbtSource_ = std::move(source);
}

void Session::logSetting(orv::string_const_ref function, orv::string_const_ref name, const orv::string& value) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message(function);
    log.set_string_attribute(name, value);
  }
}

}  // namespace Rtp
