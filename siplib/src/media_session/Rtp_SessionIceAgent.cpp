// The session's ICE agent; see Rtp_SessionIceAgent.h. Section numbers are
// RFC 8445's unless another RFC is named.
#include "Rtp_SessionIceAgent.h"

#include <cstring>

#include "orv_base64.h"
#include "orv_check.h"
#include "orv_format.h"
#include "orv_ice_xml.h"
#include "orv_net_stun.h"
#include "orv_random_fortuna.h"
#include "orv_xml_writer.h"

namespace Rtp {

namespace ice = orv::network::ice;
namespace stun = orv::network::stun;
using orv::network::address;
using PairState = ice::pair_state;

namespace {

constexpr const char* kProcessPacket = "Rtp::Session::Ice::processPacket";
constexpr const char* kProcessRequest = "Rtp::Session::Ice::processRequest";
constexpr const char* kProcessResponse = "Rtp::Session::Ice::processResponse";
constexpr const char* kTimedOut = "Rtp::Session::Ice::processTimedOutRequest";
constexpr const char* kFinishCheck = "Rtp::Session::Ice::finishCheck";
constexpr const char* kConclude = "Rtp::Session::Ice::concludeIfPossible";
constexpr const char* kSwitchRole = "Rtp::Session::Ice::switchRole";
constexpr u32 kRoleConflict = 487;

u64 drawTieBreaker() {
  u8 bytes[8];
  orv::random::fill(orv::array_ref<u8>(bytes, 8));
  u64 value = 0;
  for (u8 b : bytes) value = value << 8 | b;
  return value;
}

void freshTransactionId(ice::candidate_pair& pair) { orv::random::fill(orv::array_ref<u8>(pair.check + 4, 12)); }

bool isPresent(const stun::attribute_ref& at, orv::array_const_ref<u8> area) noexcept {
  return at.offset < static_cast<u32>(area.size());
}

void setUint64(orv::array<u8>& area, u16 type, u64 value) {
  const stun::attribute_ref at = stun::find_or_add_attribute(area, type);
  const u32 sizeBefore = static_cast<u32>(area.size());
  stun::put_uint64(area, at.offset + 4, at.length, value);
  stun::finish_attribute(area, at, sizeBefore, 0);
}

// The mapped address of a success response: XOR-MAPPED-ADDRESS, its
// pre-standard 0x8020 form, then MAPPED-ADDRESS (RFC 5245 section 7.1.3).
bool readMappedAddress(const stun::message& message, address& out) {
  const orv::array_const_ref<u8> area = message.attributes.ref();
  for (u16 type : {stun::attribute_type::xor_mapped_address, stun::attribute_type::xor_mapped_address_obsolete}) {
    const stun::attribute_ref at = stun::find_attribute(area, type);
    if (!isPresent(at, area) || !stun::parse_address_attribute(out, area, at.offset + 4, at.length)) continue;
    return stun::xor_mapped_address(out, message.cookie_and_id);
  }
  const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::mapped_address);
  return isPresent(at, area) && stun::parse_address_attribute(out, area, at.offset + 4, at.length);
}

bool readUint64(const stun::message& message, u16 type, u64& out) {
  const orv::array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref at = stun::find_attribute(area, type);
  return isPresent(at, area) && stun::get_uint64(out, area, at.offset + 4, at.length);
}

// A response to `request`: same transaction, from its destination to its
// source.
orv::auto_ptr<Private::IcePacket> answerTo(const Private::IcePacket& request, stun::message_class type) {
  orv::auto_ptr<Private::IcePacket> answer = orv::make_auto<Private::IcePacket>();
  answer->component = request.component;
  answer->localAddress = request.localAddress;
  answer->remoteAddress = request.remoteAddress;
  answer->message.type_class = type;
  answer->message.method = 1;
  std::memcpy(answer->message.cookie_and_id, request.message.cookie_and_id, 16);
  return answer;
}

bool hasAttribute(const stun::message& message, u16 type) {
  return isPresent(stun::find_attribute(message.attributes.ref(), type), message.attributes.ref());
}

// The address a check of the pair leaves from: the local candidate's base.
const address& sentFrom(const ice::candidate_pair& pair) noexcept {
  return pair.local->base ? pair.local->base->address : pair.local->address;
}

bool isActive(PairState state) noexcept {
  return state == PairState::frozen || state == PairState::waiting || state == PairState::in_progress;
}

ice::pair_ref findByTransaction(orv::array_const_ref<ice::pair_ref> pairs, const u8 (&id)[16]) {
  for (const ice::pair_ref& pair : pairs) {
    if (std::memcmp(pair->check, id, 16) == 0) return pair;
  }
  return {};
}

// The candidate with that address, one of the component first: two
// components may share an address (one relayed allocation, rtcp-mux).
ice::candidate_ref findCandidate(orv::array_const_ref<ice::candidate_ref> candidates, const address& at,
                                 i32 component) {
  ice::candidate_ref any;
  for (const ice::candidate_ref& candidate : candidates) {
    if (!(candidate->address == at)) continue;
    if (candidate->component == component) return candidate;
    if (!any) any = candidate;
  }
  return any;
}

i32 indexOf(orv::array_const_ref<ice::pair_ref> pairs, const ice::candidate_pair* pair) noexcept {
  for (i32 i = 0; i < pairs.size(); ++i) {
    if (pairs[i].get() == pair) return i;
  }
  return -1;
}

void removeFrom(orv::array<ice::pair_ref>& pairs, const ice::candidate_pair* pair) {
  const i32 at = indexOf(pairs.ref(), pair);
  if (at >= 0) pairs.erase(at, 1);
}

// New entries go in at the front; checks are taken from the back.
void queueTriggered(orv::array<ice::pair_ref>& queue, const ice::pair_ref& pair) {
  if (indexOf(queue.ref(), pair.get()) < 0) queue.insert(0, pair);
}

ice::pair_ref firstValidPair(orv::array_const_ref<ice::pair_ref> valid, i32 component) {
  for (const ice::pair_ref& pair : valid) {
    if (pair->local->component == component) return pair;
  }
  return {};
}

// No pair still to be checked could beat the best valid pair of its
// component, so waiting for the rest of the list would not change the
// nomination.
bool bestValidPairsAreFinal(orv::array_const_ref<ice::pair_ref> pairs, orv::array_const_ref<ice::pair_ref> valid) {
  for (const ice::pair_ref& pair : pairs) {
    if (!isActive(pair->state)) continue;
    const ice::pair_ref best = firstValidPair(valid, pair->local->component);
    if (best && pair->priority > best->priority) return false;
  }
  return true;
}

// The smallest decimal foundation from 100 up that none of `candidates`
// uses (their peer-reflexive candidates, section 7.3.1.3).
orv::string unusedFoundation(orv::array_const_ref<ice::candidate_ref> candidates) {
  for (u32 number = 100;; ++number) {
    orv::string text;
    text.append_format("%{}", number);
    bool used = false;
    for (const ice::candidate_ref& candidate : candidates) used |= candidate->foundation == text;
    if (!used) return text;
  }
}

i32 peerReflexiveCount(orv::array_const_ref<ice::candidate_ref> candidates) noexcept {
  i32 count = 0;
  for (const ice::candidate_ref& candidate : candidates) {
    if (candidate->type == ice::candidate_type::peer_reflexive) ++count;
  }
  return count;
}

void setPacketAttributes(orv::incident::hidden::log& log, const Private::IcePacket& packet,
                         orv::string_const_ref messageName) {
  orv::incident::set_address_attribute(log, "Local Address", packet.localAddress);
  orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
  log.set_attribute(messageName, stun::to_string(packet.message));
}

void setAttribute(orv::xml::tree& element, orv::string_const_ref key, orv::string_const_ref value) {
  element.attributes[key].value = orv::stable_string(value);
}

// The child of that name, made when there is none (a tree may be filled in
// several passes).
orv::xml::tree& child(orv::xml::tree& parent, orv::string_const_ref name) {
  const i32 at = parent.children.find_next(name);
  if (at >= 0) return *parent.children[at];
  return parent.children.emplace_back(orv::stable_string(name));
}

orv::string_const_ref yesNo(bool value) noexcept { return value ? "Yes" : "No"; }

}  // namespace

void Session::Ice::Stream::clear() {
  localCandidates.clear();
  remoteCandidates.clear();
  previousCheckList = ice::check_list();
  checkList = ice::check_list();
  previousValidList.clear();
  validList.clear();
  triggeredCheckQueue.clear();
  selectedRtp = PairRef();
  selectedRtcp = PairRef();
  needsUpdatedOffer = false;
}

Session::Ice::Ice(Session& session) : m_session(session), m_tieBreaker(drawTieBreaker()) {
  m_audio.media = &session.audio();
  m_video.media = &session.video();
  ice::generate_credentials(session.audio().ice().local);
  ice::generate_credentials(session.video().ice().local);
}

Session::Ice::~Ice() = default;

Session::Ice::ListState Session::Ice::state() const noexcept {
  bool anyRunning = false;
  bool allFailed = true;
  for (const Stream* s : m_streams) {
    anyRunning |= s->checkList.state == ListState::running;
    allFailed &= s->checkList.state == ListState::failed;
  }
  if (anyRunning) return ListState::running;
  if (!m_streams.empty() && allFailed) return ListState::failed;
  return ListState::completed;
}

Session::Ice::Stream& Session::Ice::stream(MediaStream& media) noexcept {
  return &media == m_video.media ? m_video : m_audio;
}

const Session::Ice::Stream& Session::Ice::stream(const MediaStream& media) const noexcept {
  return &media == m_video.media ? m_video : m_audio;
}

void Session::Ice::appendStream(Stream& stream) {
  // A fixed list of two: the audio and the video stream.
  if (m_streams.size() >= 2) orv::hidden::throw_capacity_too_large(ORV_HERE);
  m_streams.push_back(&stream);
}

void Session::Ice::setResultsHandler(orv::callback<void(MediaStream&)> handler) {
  m_resultsHandler = std::move(handler);
}

i32 Session::Ice::maxPairCount() const noexcept {
  const u32 cap = m_session.settings().NatTraversal.Ice.MaxCandidatePairCountPerMediaStream;
  return cap > static_cast<u32>(ice::max_pairs) ? ice::max_pairs : static_cast<i32>(cap);
}

Private::IceNetwork* Session::Ice::networkOf(const Stream& stream) const noexcept {
  Private::SessionNetwork* network = stream.media->network();
  return network != nullptr ? network->ice() : nullptr;
}

void Session::Ice::listen(Stream& stream) {
  Private::IceNetwork* network = networkOf(stream);
  if (network == nullptr) return;
  network->setLocalPassword(stream.media->ice().local.pwd);
  network->setPacketCallback(packetMessage(*network));
}

orv::auto_ptr<orv::message> Session::Ice::packetMessage(Private::IceNetwork& network) {
  Private::IceNetwork* target = &network;
  return orv::make_fun_message(ORV_HERE, orv::callback<void()>([this, target] { packetsArrived(*target); }));
}

void Session::Ice::reset() {
  for (Stream* s : m_streams) {
    s->clear();
    StreamIce& view = s->media->ice();
    ice::generate_credentials(view.local);
    view.checkListCompleted = false;
    view.selectedRtp.reset();
    view.selectedRtcp.reset();
    if (Private::IceNetwork* network = networkOf(*s)) network->reset();
  }
  m_role = Role::controlling;
  m_tieBreaker = drawTieBreaker();
  m_streams.clear();
  m_updateOurOffer = false;
}

void Session::Ice::reportResults(Stream& stream) {
  if (m_resultsHandler) m_resultsHandler(*stream.media);
}

// ---- Pacing and sending ----

void Session::Ice::performChecks() {
  for (Stream* s : m_streams) {
    Private::SessionNetwork* network = s->media->network();
    if (s->media->info() == nullptr || network == nullptr || network->state() == Private::SessionNetwork::Failed) {
      continue;
    }
    PairRef pair;
    if (!s->triggeredCheckQueue.empty()) {
      pair = s->triggeredCheckQueue.back();
      s->triggeredCheckQueue.erase(s->triggeredCheckQueue.size() - 1, 1);
    } else {
      pair = ice::find_pair_in_state(s->checkList.pairs.ref(), PairState::waiting);
      if (!pair) pair = ice::find_pair_in_state(s->checkList.pairs.ref(), PairState::frozen);
    }
    if (pair) sendCheck(*s, pair);
  }
}

void Session::Ice::sendCheck(Stream& stream, const PairRef& pair) {
  Packet packet = orv::make_auto<Private::IcePacket>();
  packet->component = static_cast<u32>(pair->local->component);
  packet->localAddress = sentFrom(*pair);
  packet->remoteAddress = pair->remote->address;
  stun::message& message = packet->message;
  message.type_class = stun::message_class::request;
  message.method = 1;
  std::memcpy(message.cookie_and_id, pair->check, 16);
  stun::set_uint32(message.attributes, stun::attribute_type::ice_priority, pair->local->peer_reflexive_priority);
  if (m_role == Role::controlling) {
    setUint64(message.attributes, stun::attribute_type::ice_controlling, m_tieBreaker);
    if (pair->nominated) stun::set_flag(message.attributes, stun::attribute_type::ice_use_candidate);
  } else {
    setUint64(message.attributes, stun::attribute_type::ice_controlled, m_tieBreaker);
  }
  pair->check_role = m_role;
  pair->state = PairState::in_progress;
  sendPacket(stream, std::move(packet));
}

void Session::Ice::sendPacket(Stream& stream, Packet&& packet) {
  const StreamIce& ours = stream.media->ice();
  const StreamInfo* info = stream.media->info();
  const bool request = packet->message.type_class == stun::message_class::request;
  orv::string_const_ref key = ours.local.pwd;
  if (request) {
    if (info == nullptr) return;
    orv::string user;
    user.append_format("%{}:%{}", info->theirCredentials.ufrag, ours.local.ufrag);
    stun::set_text(packet->message.attributes, stun::attribute_type::username, user);
    key = info->theirCredentials.pwd;
  }
  packet->bytes.clear();
  stun::write_message_short_term(packet->message, packet->bytes, key, true);
  if (Private::IceNetwork* network = networkOf(stream)) network->sendPacket(std::move(packet));
}

// ---- Receiving ----

void Session::Ice::packetsArrived(Private::IceNetwork& network) {
  Stream* found = nullptr;
  for (Stream* s : m_streams) {
    if (networkOf(*s) == &network) found = s;
  }
  if (found == nullptr) {
    // A network no listed stream owns: its packets have no check list to
    // act on, and it stays without a callback until a stream listens again.
    Private::OwnedRing<Private::IcePacket> dropped;
    network.takePackets(dropped);
    return;
  }
  network.takePackets(m_received);
  network.setPacketCallback(packetMessage(network));
  while (Packet packet = m_received.pop()) processPacket(*found, std::move(packet));
}

void Session::Ice::ignorePacket(const Packet& packet, orv::string_const_ref reason) const {
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kProcessPacket);
    log.append_message("\nIgnoring received packet.");
    log.set_attribute("Reason", reason);
    setPacketAttributes(log, *packet, "Received Packet");
    orv::string data;
    orv::hex::encode_append(data, packet->bytes.ref(), orv::hex::upper);
    log.set_attribute("Received Data", data);
  }
}

void Session::Ice::processPacket(Stream& stream, Packet&& packet) {
  if (packet->timedOut) {
    processTimedOutRequest(stream, std::move(packet));
    return;
  }
  const stun::message& message = packet->message;
  if (message.type_class == stun::message_class::indication) {
    ignorePacket(packet, "Unexpected STUN packet class.");
    return;
  }
  if (message.method != 1) {
    ignorePacket(packet, "Unexpected STUN method.");
    return;
  }
  const bool request = message.type_class == stun::message_class::request;
  const orv::string& ourUfrag = stream.media->ice().local.ufrag;
  if (request) {
    const orv::array_const_ref<u8> area = message.attributes.ref();
    const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::username);
    orv::string user;
    // What follows the colon (their ufrag) is not compared: RFC 8445
    // section 7.3 checks only the part that names us.
    if (!isPresent(at, area) || !stun::get_text(user, area, at.offset + 4, at.length) ||
        user.size() <= ourUfrag.size() + 1 || !(orv::string_const_ref(user.data(), ourUfrag.size()) == orv::string_const_ref(ourUfrag)) ||
        user[ourUfrag.size()] != ':') {
      ignorePacket(packet, "Non-conforming user name.");
      return;
    }
  }
  const StreamInfo* info = stream.media->info();
  const orv::string_const_ref key =
      request ? orv::string_const_ref(stream.media->ice().local.pwd)
              : (info != nullptr ? orv::string_const_ref(info->theirCredentials.pwd) : orv::string_const_ref());
  // The bytes are parsed again for the integrity input; a FINGERPRINT that
  // does not match fails that parse. An empty key would let anyone sign.
  stun::message parsed;
  orv::array<u8> integrityInput;
  if (key.empty() || !stun::parse_message(parsed, integrityInput, packet->bytes.data(), packet->bytes.size()) ||
      stun::check_short_term_integrity(parsed, integrityInput.ref(), key) != stun::integrity_result::short_term) {
    ignorePacket(packet, "MAC verification failed.");
    return;
  }
  if (request) {
    processRequest(stream, std::move(packet));
  } else {
    processResponse(stream, std::move(packet));
  }
}

void Session::Ice::answerRoleConflict(Stream& stream, const Packet& request) {
  Packet answer = answerTo(*request, stun::message_class::error);
  stun::error_info error;
  error.error_class = 4;
  error.number = 87;
  error.reason = orv::string("Role Conflict");
  orv::array<u8>& area = answer->message.attributes;
  const stun::attribute_ref at = stun::find_or_add_attribute(area, stun::attribute_type::error_code);
  const u32 sizeBefore = static_cast<u32>(area.size());
  stun::put_error_info(area, at.offset + 4, at.length, error);
  stun::finish_attribute(area, at, sizeBefore, 0);
  sendPacket(stream, std::move(answer));
}

void Session::Ice::processRequest(Stream& stream, Packet&& packet) {
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kProcessRequest);
    log.append_message("\nReceived connectivity check packet.");
    setPacketAttributes(log, *packet, "Received Packet");
  }
  if (stream.checkList.state == ListState::failed) return;
  const stun::message& message = packet->message;

  // Role conflict (section 7.3.1.1), only when exactly one role is claimed.
  u64 theirTieBreaker = 0;
  const bool claimsControlling = readUint64(message, stun::attribute_type::ice_controlling, theirTieBreaker);
  const bool claimsControlled =
      !claimsControlling && readUint64(message, stun::attribute_type::ice_controlled, theirTieBreaker);
  const bool both = claimsControlling && hasAttribute(message, stun::attribute_type::ice_controlled);
  if (!both) {
    if (m_role == Role::controlling && claimsControlling) {
      if (m_tieBreaker >= theirTieBreaker) {
        answerRoleConflict(stream, packet);
        return;
      }
      switchRole();
    } else if (m_role == Role::controlled && claimsControlled) {
      if (m_tieBreaker < theirTieBreaker) {
        answerRoleConflict(stream, packet);
        return;
      }
      switchRole();
    }
  }

  // The agent answers only on addresses it gathered; a destination it does
  // not know cannot form a pair.
  const i32 component = static_cast<i32>(packet->component);
  const CandidateRef local = findCandidate(stream.localCandidates.ref(), packet->localAddress, component);
  if (!local) {
    ignorePacket(packet, "Unknown local address.");
    return;
  }
  const i32 cap = maxPairCount();
  CandidateRef remote = findCandidate(stream.remoteCandidates.ref(), packet->remoteAddress, component);
  if (!remote) {
    u32 priority = 0;
    const orv::array_const_ref<u8> area = message.attributes.ref();
    const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::ice_priority);
    if (!isPresent(at, area) || !stun::get_uint32(priority, area, at.offset + 4, at.length)) return;
    // A new remote candidate always makes a new pair, so the pair cap also
    // bounds what checks from new addresses can make us keep; pruned pairs
    // leave their candidates behind, hence the second bound.
    if (stream.checkList.pairs.size() >= cap || peerReflexiveCount(stream.remoteCandidates.ref()) >= cap) {
      ignorePacket(packet, "Check list is full.");
      return;
    }
    remote = ice::make_candidate();
    remote->component = component;
    remote->type = ice::candidate_type::peer_reflexive;
    remote->priority = priority;
    remote->peer_reflexive_priority = priority;
    remote->address = packet->remoteAddress;
    remote->foundation = unusedFoundation(stream.remoteCandidates.ref());
    stream.remoteCandidates.push_back(remote);
  }

  PairRef pair;
  for (const PairRef& p : stream.checkList.pairs) {
    if (p->local->component == component && p->local.get() == local.get() &&
        p->remote.get() == remote.get()) {
      pair = p;
      break;
    }
  }
  const bool useCandidate =
      m_role == Role::controlled && hasAttribute(message, stun::attribute_type::ice_use_candidate);
  bool concluded = false;
  if (!pair) {
    if (stream.checkList.pairs.size() >= cap) {
      ignorePacket(packet, "Check list is full.");
      return;
    }
    pair = ice::make_candidate_pair(local, remote, m_role);
    freshTransactionId(*pair);
    ice::insert_pair(stream.checkList.pairs, pair);
    pair->state = PairState::waiting;
    pair->nominated = useCandidate;
    queueTriggered(stream.triggeredCheckQueue, pair);
  } else {
    switch (pair->state) {
      case PairState::frozen:
      case PairState::waiting:
        // The controlling side nominates a pair once its own check of it
        // succeeded, whatever state the pair has here, and does not ask
        // again: the nomination rides on our triggered check, whose valid
        // pair takes it over. Dropping it would leave us Running for good.
        if (useCandidate) pair->nominated = true;
        queueTriggered(stream.triggeredCheckQueue, pair);
        break;
      case PairState::in_progress:
        if (Private::IceNetwork* network = networkOf(stream)) network->cancelRequest(pair->check);
        if (useCandidate) pair->nominated = true;
        pair->state = PairState::waiting;
        queueTriggered(stream.triggeredCheckQueue, pair);
        break;
      case PairState::succeeded:
        if (useCandidate) {
          PairRef valid;
          for (const PairRef& v : stream.validList) {
            if (v->generating_pair.get() == pair.get()) valid = v;
          }
          (valid ? valid : pair)->nominated = true;
          // Nothing else would conclude a stream whose own checks all ended
          // before the nomination arrived (section 8.1.1).
          concluded = true;
        }
        break;
      case PairState::failed:
        if (useCandidate) pair->nominated = true;
        pair->state = PairState::waiting;
        queueTriggered(stream.triggeredCheckQueue, pair);
        break;
    }
  }

  Packet answer = answerTo(*packet, stun::message_class::success);
  address mapped = packet->remoteAddress;
  (void)stun::xor_mapped_address(mapped, answer->message.cookie_and_id);
  stun::set_address(answer->message.attributes, stun::attribute_type::xor_mapped_address, mapped);
  sendPacket(stream, std::move(answer));
  if (concluded) concludeIfPossible();
}

void Session::Ice::failPair(Stream& stream, const PairRef& pair) {
  if (pair->state == PairState::waiting) removeFrom(stream.triggeredCheckQueue, pair.get());
  pair->state = PairState::failed;
}

void Session::Ice::processResponse(Stream& stream, Packet&& packet) {
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kProcessResponse);
    log.append_message("\nReceived connectivity check response.");
    setPacketAttributes(log, *packet, "Received Packet");
  }
  const stun::message& message = packet->message;
  const PairRef pair = findByTransaction(stream.checkList.pairs.ref(), message.cookie_and_id);
  if (!pair || (pair->state != PairState::waiting && pair->state != PairState::in_progress)) return;
  if (message.type_class == stun::message_class::success) {
    address mapped;
    // Section 7.2.5.2.1: a response counts only when it comes back on the
    // path the check took.
    const bool symmetric =
        packet->remoteAddress == pair->remote->address && packet->localAddress == sentFrom(*pair);
    if (symmetric && readMappedAddress(message, mapped)) {
      processSuccessResponse(stream, pair, mapped);
    } else {
      failPair(stream, pair);
    }
  } else {
    stun::error_info error;
    const orv::array_const_ref<u8> area = message.attributes.ref();
    const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::error_code);
    const bool readable = isPresent(at, area) && stun::get_error_info(error, area, at.offset + 4, at.length);
    if (readable && error.error_class * 100 + error.number == kRoleConflict) {
      // Section 7.2.5.1: switch only if no switch happened since the check
      // left, then repeat the check.
      if (m_role == pair->check_role) switchRole();
      if (pair->state == PairState::in_progress) {
        queueTriggered(stream.triggeredCheckQueue, pair);
        pair->state = PairState::waiting;
      }
    } else {
      failPair(stream, pair);
    }
  }
  finishCheck(stream, pair);
}

void Session::Ice::processTimedOutRequest(Stream& stream, Packet&& packet) {
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kTimedOut);
    log.append_message("\nConnectivity check timed out.");
    setPacketAttributes(log, *packet, "Packet");
  }
  const PairRef pair = findByTransaction(stream.checkList.pairs.ref(), packet->message.cookie_and_id);
  if (!pair || pair->state != PairState::in_progress) return;
  pair->state = PairState::failed;
  finishCheck(stream, pair);
}

bool Session::Ice::hasValidPairForEveryComponent(const Stream& stream) const noexcept {
  if (!firstValidPair(stream.validList.ref(), 1)) return false;
  return !ice::has_pair_for_component(stream.checkList.pairs.ref(), 2) ||
         static_cast<bool>(firstValidPair(stream.validList.ref(), 2));
}

void Session::Ice::processSuccessResponse(Stream& stream, const PairRef& checked, const address& mapped) {
  // Section 7.2.5.3.1: the mapped address names our candidate, or a new
  // peer-reflexive one learnt through the checked pair's local candidate.
  CandidateRef local = findCandidate(stream.localCandidates.ref(), mapped, checked->local->component);
  if (!local) {
    local = ice::make_peer_reflexive(checked->local, mapped);
    stream.localCandidates.push_back(local);
  }
  PairRef valid;
  for (const PairRef& p : stream.checkList.pairs) {
    if (p->local.get() == local.get() && p->remote.get() == checked->remote.get()) {
      valid = p;
      break;
    }
  }
  if (!valid) {
    valid = ice::make_candidate_pair(local, checked->remote, m_role);
    freshTransactionId(*valid);
  }
  if (valid.get() != checked.get()) valid->generating_pair = checked;
  if (indexOf(stream.validList.ref(), valid.get()) < 0) ice::insert_pair(stream.validList, valid);
  if (checked->state == PairState::waiting) removeFrom(stream.triggeredCheckQueue, checked.get());
  checked->state = PairState::succeeded;
  ice::unfreeze_foundation(stream.checkList.pairs, checked->foundation);
  if (hasValidPairForEveryComponent(stream)) unfreezeOtherStreams(stream, valid->foundation);
  valid->nominated = checked->nominated;
}

void Session::Ice::unfreezeOtherStreams(const Stream& done, orv::string_const_ref foundation) {
  for (Stream* other : m_streams) {
    if (other == &done) continue;
    orv::array<PairRef>& pairs = other->checkList.pairs;
    if (ice::has_waiting_pair(pairs.ref())) {
      ice::unfreeze_foundation(pairs, foundation);
    } else if (ice::all_pairs_frozen(pairs.ref())) {
      ice::unfreeze_foundation(pairs, foundation);
      if (ice::all_pairs_frozen(pairs.ref())) ice::set_initial_states(pairs);
    }
  }
}

void Session::Ice::unfreezeFrozenStreams(const Stream& except) {
  for (Stream* other : m_streams) {
    if (other != &except && ice::all_pairs_frozen(other->checkList.pairs.ref())) {
      ice::set_initial_states(other->checkList.pairs);
    }
  }
}

// ---- Ending checks, nominating, concluding ----

void Session::Ice::finishCheck(Stream& stream, const PairRef& pair) {
  if (!pair->nominated) reportResults(stream);
  const bool allDone = ice::all_pairs_done(stream.checkList.pairs.ref());
  const bool valid = hasValidPairForEveryComponent(stream);
  if (valid && m_role == Role::controlling &&
      (allDone || bestValidPairsAreFinal(stream.checkList.pairs.ref(), stream.validList.ref()))) {
    // Regular nomination (section 8.1.1): the best valid pair of each
    // component is checked again with USE-CANDIDATE, as a triggered check
    // sent at once: nothing left in the list could change the choice.
    for (i32 component = 1; component <= 2; ++component) {
      const PairRef best = firstValidPair(stream.validList.ref(), component);
      if (!best) continue;
      const PairRef chosen = best->generating_pair ? PairRef(best->generating_pair) : best;
      if (chosen->nominated) continue;
      removeFrom(stream.validList, best.get());
      removeFrom(stream.triggeredCheckQueue, chosen.get());
      chosen->nominated = true;
      sendCheck(stream, chosen);
    }
  }
  if (allDone) {
    if (!valid) stream.checkList.state = ListState::failed;
    unfreezeFrozenStreams(stream);
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kFinishCheck);
    log.append_message("\nAn ICE check finished.");
    LogOptions options;
    options.withoutCandidateLists = true;
    options.withoutTheirInformation = true;
    options.onlyStream = &stream;
    options.onlyPair = pair.get();
    logState(log, options);
  }
  concludeIfPossible();
}

void Session::Ice::concludeIfPossible() {
  for (Stream* s : m_streams) {
    Stream& stream = *s;
    const PairRef n1 = ice::find_first_nominated_pair(stream.validList.ref(), 1);
    const PairRef n2 = ice::find_first_nominated_pair(stream.validList.ref(), 2);
    if (stream.checkList.state != ListState::running) continue;
    if (n1 || n2) {
      // Section 8.1.2: checks of a nominated component stop, except those
      // in flight that could still beat the nominated pair.
      orv::array<PairRef>& pairs = stream.checkList.pairs;
      for (i32 i = pairs.size() - 1; i >= 0; --i) {
        const PairRef p = pairs[i];
        const i32 component = p->local->component;
        if (!isActive(p->state) || !((n1 && component == 1) || (n2 && component == 2))) continue;
        if (p->state == PairState::in_progress) {
          const PairRef last = ice::find_last_nominated_pair(stream.validList.ref(), component);
          if (last && p->priority >= last->priority) continue;
          if (Private::IceNetwork* network = networkOf(stream)) network->cancelRequest(p->check);
        }
        removeFrom(stream.triggeredCheckQueue, p.get());
        pairs.erase(i, 1);
      }
    }
    if (!n1 || (!n2 && ice::has_pair_for_component(stream.checkList.pairs.ref(), 2))) continue;
    stream.checkList.state = ListState::completed;
    stream.selectedRtp = n1;
    stream.selectedRtcp = n2;
    publish(stream);
    reportResults(stream);
    if (m_role == Role::controlling && !stream.needsUpdatedOffer && stream.media->info() != nullptr) {
      // RFC 5245 section 9.1.3: the defaults must name the selected pairs.
      const Private::SessionNetwork* network = stream.media->network();
      const StreamInfo& info = *stream.media->info();
      const bool rtpDiffers =
          network != nullptr && (!(n1->local->address == stream.media->offeredRtpAddress(*network)) ||
                                 !(n1->remote->address == info.theirRtp));
      const bool rtcpDiffers = n2 && network != nullptr &&
                               (!(n2->local->address == stream.media->offeredRtcpAddress(*network)) ||
                                !(n2->remote->address == info.theirRtcp));
      stream.needsUpdatedOffer = rtpDiffers || rtcpDiffers;
    }
  }
  const ListState overall = state();
  if (overall == ListState::completed) {
    for (Stream* s : m_streams) {
      if (s->checkList.state != ListState::completed) continue;
      if (m_role == Role::controlling && !m_updateOurOffer) m_updateOurOffer = s->needsUpdatedOffer;
      s->needsUpdatedOffer = false;
    }
  }
  if (overall == ListState::running) return;
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kConclude);
    log.append_message("\nThe ICE reached (or was updated in) a final state.");
    LogOptions options;
    options.withoutCandidateLists = true;
    options.withoutTheirInformation = true;
    logState(log, options);
  }
}

void Session::Ice::publish(Stream& stream) const {
  StreamIce& view = stream.media->ice();
  view.checkListCompleted = stream.checkList.state == ListState::completed;
  view.controlling = m_role == Role::controlling;
  auto toSdp = [](const PairRef& pair, std::optional<StreamIce::Pair>& out) {
    if (!pair) {
      out.reset();
      return;
    }
    out.emplace();
    ice::candidate_to_sdp(*pair->local, out->local);
    ice::candidate_to_sdp(*pair->remote, out->remote);
  };
  toSdp(stream.selectedRtp, view.selectedRtp);
  toSdp(stream.selectedRtcp, view.selectedRtcp);
}

void Session::Ice::switchRole() {
  m_role = m_role == Role::controlling ? Role::controlled : Role::controlling;
  if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
    log.append_message(kSwitchRole);
    log.append_message(orv::format("\nSwitched our role to %{}.", ice::role_name(m_role)));
  }
  for (Stream* s : m_streams) {
    ice::set_role(s->checkList.pairs, m_role);
    if (auto log = orv::incident::debug(ORV_HERE, m_session.logTag())) {
      log.append_message(kSwitchRole);
      log.append_message("\nUpdated check list for media stream.");
      log.set_uint_attribute("Media Index", s->media->info() != nullptr ? s->media->info()->mediaIndex : 0);
      log.set_attribute("Check List", ice::check_list_to_text(s->checkList, 0));
    }
  }
}

// ---- The "ICE State" attribute ----

void Session::Ice::logState(orv::incident::hidden::log& log, const LogOptions& options) const {
  orv::xml::tree root;
  root.name = orv::stable_string("Ice");
  setAttribute(root, "State", ice::check_list_state_name(state()));
  setAttribute(root, "Role", ice::role_name(m_role));
  setAttribute(root, "RoleTieBreaker", orv::format("%{}", m_tieBreaker));
  setAttribute(root, "UpdateOurOffer", yesNo(m_updateOurOffer));
  for (const Stream* s : m_streams) {
    if (options.onlyStream != nullptr && options.onlyStream != s) continue;
    const StreamInfo* info = s->media->info();
    orv::xml::tree& media = root.children.emplace_back(orv::stable_string("MediaStream"));
    setAttribute(media, "Index", orv::format("%{}", info != nullptr ? info->mediaIndex : 0));
    orv::xml::tree& local = child(media, "LocalInfo");
    setAttribute(local, "Ufrag", s->media->ice().local.ufrag);
    setAttribute(local, "Password", "********");
    if (!options.withoutCandidateLists) {
      orv::xml::tree& list = child(local, "CandidateList");
      setAttribute(list, "CandidateCount", orv::format("%{}", s->localCandidates.size()));
      for (const CandidateRef& c : s->localCandidates) {
        ice::candidate_to_xml(*c, list.children.emplace_back(orv::stable_string("Candidate")), true);
      }
    }
    if (options.onlyPair != nullptr) {
      orv::xml::tree& partial = child(local, "PartialCheckList");
      ice::pair_to_xml(*options.onlyPair, partial.children.emplace_back(orv::stable_string("CandidatePair")), true);
    } else {
      ice::check_list_to_xml(s->checkList, child(local, "CheckList"));
    }
    ice::valid_list_to_xml(s->validList.ref(), child(local, "ValidList"));
    setAttribute(child(local, "TriggeredCheckQueue"), "PairCount",
                 orv::format("%{}", s->triggeredCheckQueue.size()));
    orv::xml::tree& selected = child(local, "SelectedPairs");
    if (s->selectedRtp) ice::pair_to_xml(*s->selectedRtp, child(selected, "Rtp"), true);
    if (s->selectedRtcp) ice::pair_to_xml(*s->selectedRtcp, child(selected, "Rtcp"), true);
    if (options.withoutTheirInformation || info == nullptr) continue;
    orv::xml::tree& remote = child(media, "RemoteInfo");
    setAttribute(remote, "Lite", yesNo(info->theirIceLite));
    setAttribute(remote, "Mismatch", yesNo(info->theirIceMismatch));
    ice::credentials_to_xml(info->theirCredentials, child(remote, "Credentials"));
    orv::xml::tree& list = child(remote, "CandidateList");
    setAttribute(list, "CandidateCount", orv::format("%{}", s->remoteCandidates.size()));
    for (const CandidateRef& c : s->remoteCandidates) {
      ice::candidate_to_xml(*c, list.children.emplace_back(orv::stable_string("Candidate")), true);
    }
    if (info->theirRemoteCandidates) {
      orv::xml::tree& chosen = child(remote, "RemoteCandidates");
      setAttribute(chosen, "Rtp", info->theirRemoteCandidates->rtp.format());
      setAttribute(chosen, "Rtcp", info->theirRemoteCandidates->rtcp.format());
    }
  }
  log.set_attribute("ICE State", orv::xml::to_pretty_string(root, 2, 0));
}

}  // namespace Rtp
