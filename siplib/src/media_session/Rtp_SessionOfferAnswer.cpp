// The session's offer/answer machine: which operation the owner may call in
// which state, preparing and finishing our offers and answers, taking
// theirs, and holding requested changes of desired media and hold state
// until no transaction runs. Every SDP text that reaches the log goes
// through orv::sdp::redacted().
#include <memory>

#include "Rtp_Session.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_StreamSharedState.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_sdp_redact.h"
#include "orv_sdp_writer.h"

namespace Rtp {

namespace {

orv::string loggedSdp(const orv::sdp::session_description& description) {
  return orv::sdp::redacted(orv::sdp::write(description));
}

orv::string_const_ref yesNo(bool value) { return value ? "Yes" : "No"; }

orv::string holdText(HoldState ours, HoldState theirs) {
  return orv::format("%{} / %{}", holdStateText(ours), holdStateText(theirs));
}

bool hasZrtpHash(const orv::sdp::media_description& media) {
  for (const orv::string& attribute : media.attributes.other) {
    if (attribute.size() >= 10 && attribute.ref().sub(0, 10) == "zrtp-hash:") return true;
  }
  return false;
}

void removeZrtpHash(orv::sdp::media_description& media) {
  orv::array<orv::string> kept;
  for (const orv::string& attribute : media.attributes.other) {
    if (!(attribute.size() >= 10 && attribute.ref().sub(0, 10) == "zrtp-hash:")) kept.push_back(attribute);
  }
  media.attributes.other = std::move(kept);
}

// The stream informations of one description on their way to the stream
// update, which runs as a message of its own.
struct PendingUpdate {
  std::unique_ptr<Session::StreamInfo> audio, video;
  std::unique_ptr<Session::MessageStream::Info> text;
};

}  // namespace

orv::string_const_ref Session::theirOfferVerdictText(TheirOfferVerdict verdict) noexcept {
  switch (verdict) {
    case TheirOfferVerdict::Accepted: return "accepted";
    case TheirOfferVerdict::Unchanged: return "unchanged";
    case TheirOfferVerdict::Glare: return "glare";
    case TheirOfferVerdict::WrongState: return "wrong state";
  }
  return "!!!";
}

orv::sdp::direction Session::theirDirection(const orv::sdp::session_description& theirs, i32 mediaIndex) noexcept {
  if (mediaIndex < 0 || mediaIndex >= theirs.media.size()) return orv::sdp::direction::sendrecv;
  const orv::sdp::media_description& media = *theirs.media[mediaIndex];
  if (media.attributes.direction != orv::sdp::direction::none) return media.attributes.direction;
  if (theirs.attributes.direction != orv::sdp::direction::none) return theirs.attributes.direction;
  // RFC 2543 put a stream on hold with the connection address 0.0.0.0
  // (RFC 3264 section 8.4 still asks answerers to understand it).
  const orv::sdp::connection* connection = nullptr;
  if (!media.connections.empty()) connection = media.connections[0];
  else if (theirs.connection) connection = theirs.connection.get();
  if (connection && connection->address.ref() == "0.0.0.0") return orv::sdp::direction::sendonly;
  return orv::sdp::direction::sendrecv;
}

orv::sdp::direction Session::answerDirection(orv::sdp::direction theirs, HoldState ours) noexcept {
  const bool active = ours == HoldState::Active;
  switch (theirs) {
    case orv::sdp::direction::inactive: return orv::sdp::direction::inactive;
    case orv::sdp::direction::sendonly: return active ? orv::sdp::direction::recvonly : orv::sdp::direction::inactive;
    case orv::sdp::direction::recvonly: return active ? orv::sdp::direction::sendonly : orv::sdp::direction::inactive;
    default: return active ? orv::sdp::direction::sendrecv : orv::sdp::direction::sendonly;
  }
}

void Session::applyTheirDirection(StreamInfo& info, const orv::sdp::session_description& theirs) const {
  const orv::sdp::direction value = theirDirection(theirs, static_cast<i32>(info.mediaIndex));
  info.theirDirection = static_cast<u32>(value);
  info.heldByPeer = value == orv::sdp::direction::inactive || value == orv::sdp::direction::sendonly ? 1 : 0;
  info.ourHoldState = hold_.ours;
}

void Session::logOperation(orv::string_const_ref function) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message(function);
    log.set_attribute("State", stateText(state_));
  }
}

void Session::reportWrongState(orv::string_const_ref function) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message(orv::format("%{}\nCannot start/update RTP session.", function));
    log.set_attribute("State", stateText(state_));
    log.set_attribute("Reason", "Logic error.");
  }
  addError("GENERIC", 2, "Unexpected state.");
}

void Session::registerTickAndResolve() {
  if (!ticker_) ticker_ = orv::make_auto<orv::ticker::user>();
  tickEntry_ = (*ticker_)->add(ORV_HERE, [this](int) { tick(); }, 200);
  resolveNatTraversalServers();
}

// --- Installed parts ---

void Session::setAudioIo(std::unique_ptr<Private::AudioIoControl> io) {
  {
    std::lock_guard<std::mutex> hold(audio_.receiveLock_);
    audioIo_ = std::move(io);
  }
  if (!audioIo_) return;
  // Settings made before audio started take effect when it starts.
  audioIo_->setIncomingEnergyUpdatePeriod(incomingEnergyPeriod_);
  audioIo_->setOutgoingEnergyUpdatePeriod(outgoingEnergyPeriod_);
  audioIo_->setMohSource(mohSource_.get());
  audioIo_->setRbtSource(rbtSource_.get());
  if (const StreamInfo* info = audio_.info()) {
    audioIo_->setHoldPair({info->ourHoldState, info->heldByPeer ? HoldState::Held : HoldState::Active});
  }
  if (audio_.earlySessionConcluded_) audioIo_->endEarlySession();
}

void Session::setVideoIo(std::unique_ptr<Private::VideoIoControl> io) {
  {
    std::lock_guard<std::mutex> hold(video_.receiveLock_);
    videoIo_ = std::move(io);
  }
  if (!videoIo_) return;
  if (const StreamInfo* info = video_.info()) {
    videoIo_->setHoldPair({info->ourHoldState, info->heldByPeer ? HoldState::Held : HoldState::Active});
  }
  if (video_.earlySessionConcluded_) videoIo_->endEarlySession();
}

void Session::updateStreamsNow(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video,
                               std::unique_ptr<MessageStream::Info> text) {
  updateStreams(std::move(audio), std::move(video), std::move(text));
}

// --- Starting offers ---

void Session::prepareOurOffer() {
  logOperation("Rtp::Session::prepareOurOffer");
  switch (state_) {
    case State::NotInitialized:
      setState(State::PreparingOurOffer);
      registerTickAndResolve();
      return;
    case State::NotInTransaction:
      keepNegotiatedPayloadNumbers_ = false;
      pendingForceOffer_ = true;
      handlePendingChanges();
      return;
    default: return;
  }
}

void Session::forceOurOffer() {
  logOperation("Rtp::Session::forceOurOffer");
  switch (state_) {
    case State::NotInitialized:
    case State::NotInTransaction: prepareOurOffer(); return;
    case State::PreparingOurOffer: return;
    default:
      pendingForceOffer_ = true;
      handlePendingChanges();
      return;
  }
}

// --- Requests ---

void Session::handlePendingChanges() {
  if (state_ == State::NotInitialized) {
    desiredMedia_ = pendingDesiredMedia_;
    hold_.ours = pendingHold_;
    return;
  }
  if (state_ != State::NotInTransaction) return;
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::handlePendingChanges");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Current Desired Media", desiredMediaText(desiredMedia_));
    log.set_string_attribute("Pending Desired Media", desiredMediaText(pendingDesiredMedia_));
    log.set_string_attribute("Current Hold State", holdText(hold_.ours, hold_.theirs));
    log.set_attribute("Pending Hold State", holdStateText(pendingHold_));
    log.set_attribute("Pending Force Offer", yesNo(pendingForceOffer_));
    log.set_attribute("Pending Network Parameters Changed", yesNo(pendingNetworkParametersChanged_));
  }
  if (desiredMedia_ != pendingDesiredMedia_) setState(State::PreparingOurOffer);
  desiredMedia_ = pendingDesiredMedia_;
  if (pendingNetworkParametersChanged_) {
    pendingNetworkParametersChanged_ = false;
    networkParametersChanged();
  } else {
    initializeNetworks();
  }
  if (hold_.ours != pendingHold_) {
    hold_.ours = pendingHold_;
    for (MediaStream* stream : {&audio_, &video_}) {
      HoldPair pair;
      {
        std::lock_guard<std::mutex> hold(stream->receiveLock_);
        if (!stream->info_) continue;
        stream->info_->ourHoldState = hold_.ours;
        pair = {hold_.ours, stream->info_->heldByPeer ? HoldState::Held : HoldState::Active};
      }
      setState(State::PreparingOurOffer);
      if (stream == &audio_ && audioIo_) audioIo_->setHoldPair(pair);
      if (stream == &video_ && videoIo_) videoIo_->setHoldPair(pair);
    }
  }
  if (pendingForceOffer_) {
    pendingForceOffer_ = false;
    setState(State::PreparingOurOffer);
  }
  if (state_ == State::PreparingOurOffer) preparationNotifier_.post();
}

void Session::setDesiredMedia(u32 value) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::setDesiredMedia");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Current Value", desiredMediaText(desiredMedia_));
    log.set_string_attribute("Pending Value", desiredMediaText(pendingDesiredMedia_));
    log.set_string_attribute("Requested Value", desiredMediaText(value));
  }
  if (pendingDesiredMedia_ == value) return;
  pendingDesiredMedia_ = value;
  handlePendingChanges();
}

void Session::setHoldState(HoldState value) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::setHoldState");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Current Value", holdText(hold_.ours, hold_.theirs));
    log.set_attribute("Pending Value", holdStateText(pendingHold_));
    log.set_attribute("Requested Value", holdStateText(value));
  }
  if (pendingHold_ == value) return;
  pendingHold_ = value;
  holdNotifier_.post();
  handlePendingChanges();
}

// --- Finishing ours ---

void Session::finishOurOffer() {
  logOperation("Rtp::Session::finishOurOffer");
  if (state_ != State::PreparingOurOffer) return;
  writeOurOfferMedia();
  ++sessionVersion_;
  our_.origin.session_version = orv::format("%{}", sessionVersion_);
  keepNegotiatedPayloadNumbers_ = true;
  setState(State::OurOfferChanged);
}

void Session::finishOurAnswer() {
  logOperation("Rtp::Session::finishOurAnswer");
  if (state_ != State::PreparingOurAnswer) return;
  answer_.reset();
  orv::sdp::session_description working = our_;
  orv::sdp::session_description theirs = their_;
  auto update = std::make_shared<PendingUpdate>();
  processTheirSessionDescription(working, update->audio, update->video, update->text, theirs);
  if (!update->audio && !update->video && !update->text) {
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::finishOurAnswer\nCannot start/update RTP session.");
      log.set_attribute("State", stateText(state_));
      log.set_attribute("Reason", "No acceptable audio, video or text message stream.");
    }
    setState(State::OurAnswerReady);
    return;
  }
  if (settings_->EnableWmsSemantic) {
    setWmsSemantic(working, false);
    const bool active = hold_.ours == HoldState::Active;
    const StreamInfo* audio = update->audio.get();
    const StreamInfo* video = update->video.get();
    if (active && audio && (desiredMedia_ & DesiredMedia::Audio) != 0 &&
        static_cast<i32>(audio->mediaIndex) < working.media.size()) {
      addSsrcAttributes(*working.media[static_cast<i32>(audio->mediaIndex)], audio_.source_);
    }
    if (active && video && (desiredMedia_ & DesiredMedia::OutgoingVideo) != 0 &&
        static_cast<i32>(video->mediaIndex) < working.media.size()) {
      addSsrcAttributes(*working.media[static_cast<i32>(video->mediaIndex)], video_.source_);
    }
  }
  // Our ICE credentials and a mismatch flag belong in the answer itself.
  updateIceAgent(&working, update->audio.get(), update->video.get());
  our_ = std::move(working);
  answer_ = std::make_unique<orv::sdp::session_description>(our_);
  for (StreamInfo* info : {update->audio.get(), update->video.get()}) {
    if (!info) continue;
    const i32 index = static_cast<i32>(info->mediaIndex);
    applyTheirDirection(*info, their_);
    if (index < our_.media.size()) setMediaDirection(*our_.media[index], hold_.ours);
    if (index < answer_->media.size()) {
      answer_->media[index]->attributes.direction =
          answerDirection(static_cast<orv::sdp::direction>(info->theirDirection), hold_.ours);
    }
  }
  if (update->text) update->text->answeredByUs = 1;
  streamUpdateNotifier_.post(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this, update] {
    updateStreamsNow(std::move(update->audio), std::move(update->video), std::move(update->text));
  })));
  // A ZRTP hash tells the peer we speak ZRTP on that stream; where they
  // did not offer ZRTP it only invites a useless exchange.
  for (i32 i = 0; i < their_.media.size() && i < answer_->media.size(); ++i) {
    if (!hasZrtpHash(*their_.media[i])) removeZrtpHash(*answer_->media[i]);
  }
  ++sessionVersion_;
  answer_->origin.session_version = orv::format("%{}", sessionVersion_);
  setState(State::OurAnswerReady);
}

// --- Taking theirs ---

Session::TheirOfferVerdict Session::processTheirOffer(const orv::sdp::session_description& offer) {
  if (state_ == State::OurOfferChanged || state_ == State::PreparingOurOffer) {
    // Glare (RFC 3261 section 14.2): our offer wins the moment; the call
    // layer answers theirs with 491 and the peer tries again later.
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::processTheirOffer\nCannot start/update RTP session.");
      log.set_attribute("State", stateText(state_));
      log.set_attribute("Reason", "glare");
      log.set_string_attribute("Their Offer", loggedSdp(offer));
    }
    return TheirOfferVerdict::Glare;
  }
  if (state_ == State::Error) {
    reportWrongState("Rtp::Session::processTheirOffer");
    return TheirOfferVerdict::WrongState;
  }
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::processTheirOffer");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Their Offer", loggedSdp(offer));
  }
  if ((state_ == State::PreparingOurAnswer || state_ == State::OurAnswerReady) && offer == their_) {
    return TheirOfferVerdict::Unchanged;
  }
  their_ = offer;
  const bool first = state_ == State::NotInitialized;
  setState(State::PreparingOurAnswer);
  if (first) {
    registerTickAndResolve();
  } else {
    initializeNetworks();
    preparationNotifier_.post();
  }
  return TheirOfferVerdict::Accepted;
}

Session::TheirOfferVerdict Session::processTheirOffer(const orv::sdp::session_description& offer,
                                                      bool concludeEarly) {
  const TheirOfferVerdict verdict = processTheirOffer(offer);
  concludeEarlySession(concludeEarly);
  return verdict;
}

void Session::processTheirAnswer(const orv::sdp::session_description& ourOffer,
                                 const orv::sdp::session_description& answer, AnswerFlags flags) {
  if (state_ != State::OurOfferChanged) {
    reportWrongState("Rtp::Session::processTheirAnswer");
    return;
  }
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::processTheirAnswer");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Our Original Offer", loggedSdp(our_));
    log.set_string_attribute("Our Answered Offer", loggedSdp(ourOffer));
    log.set_string_attribute("Their Answer", loggedSdp(answer));
  }
  orv::sdp::session_description working = our_;
  orv::sdp::session_description theirs = answer;
  std::unique_ptr<StreamInfo> audio, video;
  std::unique_ptr<MessageStream::Info> text;
  processTheirSessionDescription(working, audio, video, text, theirs);
  if (!audio && !video && !text) {
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::processTheirAnswer\nCannot start/update RTP session.");
      log.set_attribute("State", stateText(state_));
      log.set_attribute("Reason", "No acceptable audio, video or text message stream.");
    }
  } else {
    const i32 textLine = findMediaDescription(our_, "message", ProfileMask::Msrp);
    const bool offeredText = textLine < our_.media.size() && our_.media[textLine]->port.ref() != "0";
    our_ = std::move(working);
    updateIceAgent(nullptr, audio.get(), video.get());
    for (StreamInfo* info : {audio.get(), video.get()}) {
      if (!info) continue;
      const i32 index = static_cast<i32>(info->mediaIndex);
      applyTheirDirection(*info, answer);
      if (index < our_.media.size()) setMediaDirection(*our_.media[index], hold_.ours);
    }
    if (!text && offeredText) textMessageStreamRefused();
    if (text) text->answeredByUs = 0;
    updateStreamsNow(std::move(audio), std::move(video), std::move(text));
  }
  concludeEarlySession(flags.concludeEarlySession);
  if (flags.isFinal) {
    setState(State::NotInTransaction);
    handlePendingChanges();
  }
}

void Session::processTheirAnswer(const orv::sdp::session_description& ourOffer,
                                 const orv::sdp::session_description& answer) {
  processTheirAnswer(ourOffer, answer, AnswerFlags{});
}

void Session::ourOfferFailed(const orv::sdp::session_description& ourOffer) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::ourOfferFailed");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Our Offer", loggedSdp(ourOffer));
  }
  setState(State::NotInTransaction);
}

std::unique_ptr<orv::sdp::session_description> Session::takeOurAnswer() {
  if (audio_.earlySessionConcluded_) {
    std::unique_ptr<orv::sdp::session_description> taken = std::move(answer_);
    setState(State::NotInTransaction);
    handlePendingChanges();
    return taken;
  }
  return answer_ ? std::make_unique<orv::sdp::session_description>(*answer_) : nullptr;
}

void Session::concludeEarlySession(bool conclude) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::concludeEarlySession");
    log.set_attribute("State", stateText(state_));
    log.set_attribute("Conclude Early Session", yesNo(conclude));
  }
  if (!conclude || audio_.earlySessionConcluded_) return;
  audio_.earlySessionConcluded_ = true;
  video_.earlySessionConcluded_ = true;
  if (audioIo_) audioIo_->endEarlySession();
  if (videoIo_) videoIo_->endEarlySession();
}

// --- The tick ---

void Session::tick() {
  if (settings_->NatTraversal.UseIncomingMediaAddressForOutgoingMedia) {
    refreshLearnedAddresses(audio_);
    refreshLearnedAddresses(video_);
  }
  if (keyFrameNotifier_.has_pending()) {
    bool wanted = false;
    {
      std::lock_guard hold(video_.sharedState_->lock);
      wanted = video_.sharedState_->peerRequestedKeyFrame;
      video_.sharedState_->peerRequestedKeyFrame = false;
    }
    if (wanted) keyFrameNotifier_.post();
  }
  retireStaleTextMessages();
  ice_->performChecks();
  // The nominated pairs are announced only outside a transaction; the
  // wish waits for the transaction's end otherwise.
  if (state_ == State::NotInTransaction && ice_->updateOurOffer()) {
    ice_->clearUpdateOurOffer();
    setState(State::PreparingOurOffer);
    finishOurOffer();
  }
  collectStatus();
}

}  // namespace Rtp
