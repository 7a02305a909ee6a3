#include "Rtp_Session.h"

#include <algorithm>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_StreamSharedState.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_random_uniform.h"
#include "orv_srtp_profile.h"
#include "orv_time.h"

namespace Rtp {

namespace {

constexpr const char* kProfileTexts[] = {"RTP/AVP",          "RTP/AVPF", "RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVP",
                                         "UDP/TLS/RTP/SAVPF", "TCP/MSRP", "TCP/TLS/MSRP"};

void wipeBytes(orv::array<u8>& bytes) noexcept {
  if (!bytes.empty()) orv::hidden::wipe(bytes.ref().data(), static_cast<std::size_t>(bytes.size()));
}

// A random number of exactly `bytes` * 8 bits whose most significant bit is
// set, big-endian, from the secure generator.
orv::array<u8> topBitKey(u32 bytes) {
  orv::array<u8> key;
  key.resize(static_cast<i32>(bytes));
  orv::random::fill(key.ref());
  if (bytes > 0) key.ref()[0] |= 0x80;
  return key;
}

}  // namespace

orv::string_const_ref transportProfileText(TransportProfile profile) noexcept {
  const u32 bit = static_cast<u32>(profile);
  for (u32 i = 0; i < 8; ++i) {
    if (bit == (1u << i)) return kProfileTexts[i];
  }
  return {};
}

TransportProfile parseTransportProfile(orv::string_const_ref text) noexcept {
  for (u32 i = 0; i < 8; ++i) {
    if (orv::string::equals_nocase(text, kProfileTexts[i])) return static_cast<TransportProfile>(1u << i);
  }
  return TransportProfile::None;
}

orv::string_const_ref directionText(Direction value) noexcept {
  switch (value) {
    case Direction::Incoming: return "Incoming";
    case Direction::Outgoing: return "Outgoing";
  }
  return "!!!";
}

orv::string_const_ref holdStateText(HoldState value) noexcept {
  switch (value) {
    case HoldState::Active: return "Active";
    case HoldState::Held: return "Held";
  }
  return "!!!";
}

orv::string desiredMediaText(u32 desired) {
  static constexpr const char* kNames[] = {"Audio", "IncomingVideo", "OutgoingVideo", "TextMessage"};
  orv::string text;
  for (u32 i = 0; i < 4; ++i) {
    if ((desired & (1u << i)) == 0) continue;
    if (!text.empty()) text.append(",");
    text.append(kNames[i]);
  }
  return text;
}

orv::string_const_ref Session::stateText(State state) noexcept {
  switch (state) {
    case State::NotInitialized: return "NotInitialized";
    case State::PreparingOurOffer: return "PreparingOurOffer";
    case State::PreparingOurAnswer: return "PreparingOurAnswer";
    case State::OurOfferChanged: return "OurOfferChanged";
    case State::OurAnswerReady: return "OurAnswerReady";
    case State::NotInTransaction: return "NotInTransaction";
    case State::Error: return "Error";
  }
  return "!!!";
}

orv::string_const_ref Session::errorCodeText(u32 code) noexcept {
  switch (code) {
    case 0: return "NoAcceptableMediaStream";
    case 1: return "NoNetwork";
  }
  return "!!!";
}

Session::SdesKey::~SdesKey() {
  wipeBytes(masterKey);
  wipeBytes(masterSalt);
}

Session::SdesChoice::~SdesChoice() {
  wipeBytes(ourKey);
  wipeBytes(ourSalt);
  wipeBytes(theirKey);
  wipeBytes(theirSalt);
}

// --- Streams ---

Session::MediaStream::MediaStream(orv::string_const_ref kind)
    : kind_(kind), sharedState_(std::make_shared<Private::StreamSharedState>()) {}

void Session::MediaStream::packetSinkWrite(const Private::ReceivedRtpPacket& packet) {
  std::lock_guard<std::mutex> hold(receiveLock_);
  if (io_) io_->packetSinkWrite(packet);
}

orv::network::address Session::MediaStream::offeredRtpAddress(const Private::SessionNetwork& network) const {
  return defaultRtp_.port != 0 ? defaultRtp_ : network.defaultLocalRtpAddress();
}

orv::network::address Session::MediaStream::offeredRtcpAddress(const Private::SessionNetwork& network) const {
  return defaultRtcp_.port != 0 ? defaultRtcp_ : network.defaultLocalRtcpAddress();
}

bool Session::MediaStream::payloadSinkIsReady() {
  std::lock_guard<std::mutex> hold(sendLock_);
  return network_ && network_->sender().payloadSinkIsReady();
}

void Session::MediaStream::payloadSinkWrite(orv::array_const_ref<u8> payload, u32 timestamp, bool marker) {
  std::lock_guard<std::mutex> hold(sendLock_);
  if (network_) network_->sender().payloadSinkWrite(payload, timestamp, marker);
}

void Session::MediaStream::payloadSinkWriteEvent(u32 event, u32 volume, u32 duration, bool end) {
  std::lock_guard<std::mutex> hold(sendLock_);
  if (network_) network_->sender().payloadSinkWriteEvent(event, volume, duration, end);
}

void Session::MediaStream::payloadSinkWriteKeepAlive(orv::array_const_ref<u8> silence, u32 timestamp) {
  std::lock_guard<std::mutex> hold(sendLock_);
  if (network_) network_->sender().payloadSinkWriteKeepAlive(silence, timestamp);
}

// --- Construction and destruction ---

std::unique_ptr<Session> Session::create(std::shared_ptr<Context> context, u32 callIndex,
                                         std::unique_ptr<Settings::Session> settings, Direction direction,
                                         HoldPair hold, u32 desiredMedia, Msrp::Core::UserAgent* msrp,
                                         orv::string_const_ref ownerTag) {
  return std::unique_ptr<Session>(new Session(std::move(context), callIndex, std::move(settings), direction, hold,
                                              desiredMedia, msrp, ownerTag));
}

Session::Session(std::shared_ptr<Context> context, u32 callIndex, std::unique_ptr<Settings::Session> settings,
                 Direction direction, HoldPair hold, u32 desiredMedia, Msrp::Core::UserAgent* msrp,
                 orv::string_const_ref ownerTag)
    : context_(std::move(context)),
      callIndex_(callIndex),
      settings_(settings ? std::move(settings) : std::make_unique<Settings::Session>()),
      direction_(direction),
      hold_(hold),
      desiredMedia_(desiredMedia),
      msrp_(msrp),
      pendingHold_(hold.ours),
      pendingDesiredMedia_(desiredMedia) {
  tag_ = orv::string(ownerTag);
  tag_.append("RtpSession[").append_format("%{X}", static_cast<u64>(reinterpret_cast<std::uintptr_t>(this)))
      .append("]");
  audio_.tag_ = tag_;
  audio_.tag_.append("RtpAudioStream[")
      .append_format("%{X}", static_cast<u64>(reinterpret_cast<std::uintptr_t>(&audio_)))
      .append("]");
  video_.tag_ = tag_;
  video_.tag_.append("RtpVideoStream[")
      .append_format("%{X}", static_cast<u64>(reinterpret_cast<std::uintptr_t>(&video_)))
      .append("]");

  // Our description: later offers and answers update it in place.
  orv::random::uniform::generator_handle uniform;
  orv::random::uniform::generator::acquire_shared(uniform);
  our_.version = "0";
  our_.origin.username = "-";
  char sessionId[10];
  orv::random::fill_from_alphabet(orv::array_ref<char>(sessionId, 10), *uniform, "1234567890");
  our_.origin.session_id = orv::string(orv::string_const_ref(sessionId, 10));
  sessionVersion_ = uniform->next(65534) + 1;
  our_.origin.session_version.append_format("%{}", sessionVersion_);
  our_.origin.network_type = "IN";
  char name[7];
  orv::random::fill_from_alphabet(orv::array_ref<char>(name, 7), *uniform, "abcdefghijklmnopqrstuvwxyz");
  our_.session_name = orv::string(orv::string_const_ref(name, 7));
  auto timing = orv::make_auto<orv::sdp::timing>();
  timing->start_time = "0";
  timing->stop_time = "0";
  our_.timings.push_back(std::move(timing));

  generateLocalKeys(audio_);
  generateLocalKeys(video_);
  ice_ = std::make_unique<Ice>(*this);
  // When checks end or a stream concludes, media follows the pairs at once.
  ice_->setResultsHandler(orv::callback<void(MediaStream&)>([this](MediaStream& stream) {
    if (stream.network_) startOrUpdateNetwork(stream, *stream.network_);
  }));
  audio_.sharedState_->name = audio_.tag_;
  video_.sharedState_->name = video_.tag_;
  // Networks post on the session's loop (the default dispatcher).
  networkShared_ = std::make_shared<Private::SessionSharedState>(orv::shared_ptr<orv::message::dispatcher>());
  networkShared_->audioStream = audio_.sharedState_.get();

  // The NAT-traversal working copy: server names are resolved into it and
  // servers that do not resolve leave it.
  natMode_ = settings_->NatTraversal.Mode;
  for (const Settings::TurnServer& server : settings_->NatTraversal.TurnServers) {
    Private::NatServer& entry = natServers_.emplace_back();
    entry.settings = server;
    entry.address = orv::network::address::parse(server.Address, 3478);
  }
  installNetworkNotifiers();

  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::Session");
    log.set_attribute("State", stateText(state_));
    log.set_attribute("Direction", directionText(direction_));
    log.set_string_attribute("Hold State",
                             orv::format("%{} / %{}", holdStateText(hold_.ours), holdStateText(hold_.theirs)));
    log.set_string_attribute("Desired Media", desiredMediaText(desiredMedia_));
    log.set_string_attribute("Settings", Settings::toLogText(*settings_, "RtpSettings"));
  }
}

Session::~Session() {
  tickEntry_.reset();
  dnsA_.reset();
  dnsAaaa_.reset();
  streamUpdateNotifier_.cancel();
  preparationNotifier_.cancel();
  networkChangeNotifier_.cancel();
  noNetworkTimer_.cancel();
  statusNotifier_.cancel();
  leaveGroup();
  resetMediaStream(video_);
  resetMediaStream(audio_);
  stateNotifier_.cancel();
  holdNotifier_.cancel();
  keyFrameNotifier_.cancel();
}

void Session::resetMediaStream(MediaStream& stream) {
  {
    std::lock_guard<std::mutex> hold(stream.sendLock_);
    stream.network_.reset();
  }
  std::unique_ptr<Private::MediaIoSession> io;
  {
    std::lock_guard<std::mutex> hold(stream.receiveLock_);
    io = std::move(stream.io_);
  }
  if (io) io->leaveGroup();
  io.reset();
  stream.info_.reset();
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::resetMediaStream");
    log.set_attribute("State", stateText(state_));
  }
}

void Session::generateLocalKeys(MediaStream& stream) {
  stream.localKeys_.clear();
  for (const Settings::Choice& choice : srtp().Sdes.CryptoSuites) {
    u32 suite = 0;
    if (!choice.enabled || !orv::protocol::srtp::crypto_suite_from_name(choice.identifier, suite)) continue;
    const auto parameters = orv::protocol::srtp::crypto_suite_parameters(suite);
    SdesKey key;
    key.suite = suite;
    key.masterKey = topBitKey(parameters.master_key_length);
    key.masterSalt = topBitKey(parameters.master_salt_length);
    stream.localKeys_.push_back(std::move(key));
  }
  for (i32 i = 0; i < stream.localKeys_.size(); ++i) {
    stream.localKeys_.ref()[i].tag = orv::format("%{}", i + 1);
  }
  stream.usedSsrcs_.clear();
}

const Settings::SessionSrtp& Session::srtp() const noexcept {
  return direction_ == Direction::Outgoing ? settings_->OutgoingSrtp : settings_->IncomingSrtp;
}

// --- State and owner's side ---

void Session::setState(State next) {
  if (next == state_) return;
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::setState");
    log.set_attribute("Current State", stateText(state_));
    log.set_attribute("Next State", stateText(next));
  }
  // A name resolution only serves the preparation that started it; a
  // released request never calls back.
  if (state_ == State::PreparingOurOffer || state_ == State::PreparingOurAnswer) {
    dnsA_.reset();
    dnsAaaa_.reset();
  }
  state_ = next;
  stateNotifier_.post();
  if (next == State::OurOfferChanged || next == State::OurAnswerReady) {
    setPlaceholderOrigin(our_);
    if (answer_) setPlaceholderOrigin(*answer_);
    collectStatus();
  }
}

void Session::addError(orv::string_const_ref domain, u32 code, orv::string_const_ref message) {
  if (state_ == State::Error) return;
  ErrorRecord record;
  record.domain = orv::string(domain);
  record.code = code;
  record.message = orv::string(message);
  errors_.push_back(std::move(record));
  setState(State::Error);
}

void Session::setStateChangedMessage(orv::auto_ptr<orv::message>&& message) {
  stateNotifier_.set_pending(std::move(message));
}

void Session::setHoldStateChangedMessage(orv::auto_ptr<orv::message>&& message) {
  holdNotifier_.set_pending(std::move(message));
}

void Session::setKeyFrameRequestMessage(orv::auto_ptr<orv::message>&& message) {
  keyFrameNotifier_.set_pending(std::move(message));
}

void Session::cancelStateNotifications() { stateNotifier_.cancel(); }

std::unique_ptr<orv::sdp::session_description> Session::ourSessionDescription() const {
  return std::make_unique<orv::sdp::session_description>(our_);
}

// --- Networks ---

u32 Session::freshSsrc(MediaStream& stream) {
  for (;;) {
    u32 ssrc = 0;
    orv::random::fill(orv::array_ref<u8>(reinterpret_cast<u8*>(&ssrc), sizeof ssrc));
    if (ssrc == 0 || ssrc == audio_.source_.ssrc || ssrc == video_.source_.ssrc) continue;
    if (std::find(stream.usedSsrcs_.begin(), stream.usedSsrcs_.end(), ssrc) != stream.usedSsrcs_.end()) continue;
    return ssrc;
  }
}

void Session::setStreamNetwork(MediaStream& stream, std::unique_ptr<Private::SessionNetwork> network) {
  if (network) {
    // RFC 3711 section 9.1: a keystream must never repeat. SRTP state starts
    // afresh with a new network, so the same keys need a new SSRC.
    const u32 ssrc = freshSsrc(stream);
    stream.usedSsrcs_.push_back(ssrc);
    stream.source_.ssrc = ssrc;
    network->setOurSsrc(ssrc);
  }
  // The defaults named the old network's candidates; the new one's come
  // when it is ready.
  stream.defaultRtp_ = orv::network::address();
  stream.defaultRtcp_ = orv::network::address();
  std::lock_guard<std::mutex> hold(stream.sendLock_);
  stream.network_ = std::move(network);
}

void Session::setStreamInfo(MediaStream& stream, std::unique_ptr<StreamInfo> info) {
  std::lock_guard<std::mutex> hold(stream.receiveLock_);
  stream.info_ = std::move(info);
}

// --- Groups ---

void Session::joinGroup(Session& other) {
  if (&other == this) return;
  leaveGroup();
  if (!other.group_) {
    other.group_ = std::make_shared<Group>();
    other.group_->members_.push_back(&other);
  }
  group_ = other.group_;
  group_->members_.push_back(this);
  if (audio_.io_) joinIoGroup(audio_);
  if (video_.io_) joinIoGroup(video_);
}

void Session::leaveGroup() {
  if (!group_) return;
  if (audio_.io_) audio_.io_->leaveGroup();
  if (video_.io_) video_.io_->leaveGroup();
  std::shared_ptr<Group> group = std::move(group_);
  auto& members = group->members_;
  members.erase(std::remove(members.begin(), members.end(), this), members.end());
  if (members.size() == 1) members.front()->leaveGroup();
}

}  // namespace Rtp
