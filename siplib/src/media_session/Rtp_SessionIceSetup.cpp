// ICE set-up from each description of theirs: whether ICE is used at all,
// the agent's role at the start of a run, each stream's credentials, check
// list and valid list (kept, carried over, restarted or replaced), the pairs
// a controlled agent takes from a=remote-candidates (RFC 5245 section
// 9.2.2.3), the agent's stream list and the first unfreezing (RFC 8445
// section 6.1.2.6).
#include <utility>

#include "Rtp_SessionIceAgent.h"
#include "orv_format.h"
#include "orv_incident.h"

namespace Rtp {

namespace ice = orv::network::ice;
using Ice = Session::Ice;

namespace {

constexpr const char* kMismatch = "ICE mismatch detected.";

bool isUnsetAddress(const orv::network::address& value) noexcept {
  static const u16 kUnset[8] = {};
  return value.host_name.empty() && value.ipv4 == 0 && std::equal(value.ipv6, value.ipv6 + 8, kUnset);
}

// RFC 5245 section 5.1: candidates that never name the default address of
// their component mean something between us rewrote the addresses.
bool showsMismatch(const Session::StreamInfo& info) {
  for (const i32 component : {1, 2}) {
    const orv::network::address& defaultAddress = component == 1 ? info.theirRtp : info.theirRtcp;
    bool listed = false;
    bool matched = false;
    for (const orv::sdp::candidate& line : info.theirCandidates) {
      ice::candidate candidate;
      if (!ice::candidate_from_sdp(line, candidate) || candidate.component != component) continue;
      listed = true;
      matched |= candidate.address == defaultAddress;
    }
    if (listed && !matched) return true;
  }
  return false;
}

bool hasComponentOneCandidate(const Session::StreamInfo& info) {
  for (const orv::sdp::candidate& line : info.theirCandidates) {
    ice::candidate candidate;
    if (ice::candidate_from_sdp(line, candidate) && candidate.component == 1) return true;
  }
  return false;
}

bool isValidIceInformation(const Session::StreamInfo& info) {
  if (info.theirIceMismatch || !ice::credentials_conform(info.theirCredentials) || !hasComponentOneCandidate(info)) {
    return false;
  }
  const auto* remote = info.theirRemoteCandidates.get();
  return !remote || (!isUnsetAddress(remote->rtp) && remote->rtp.port != 0);
}

void clearTheirIce(Session::StreamInfo& info) {
  info.theirIceLite = false;
  info.theirIceMismatch = false;
  info.theirCredentials = orv::sdp::ice_credentials();
  info.theirCandidates.clear();
  info.theirRemoteCandidates.reset();
}

bool hasCredentials(const Session::StreamInfo& info) noexcept {
  return !info.theirCredentials.ufrag.empty() || !info.theirCredentials.pwd.empty();
}

bool sameCredentials(const orv::sdp::ice_credentials& a, const orv::sdp::ice_credentials& b) noexcept {
  return a.ufrag.ref() == b.ufrag.ref() && a.pwd.ref() == b.pwd.ref();
}

// Empties what a stream's checks produced and resets its network's ICE I/O.
void dropChecks(Ice::Stream& stream) {
  stream.checkList = ice::check_list();
  stream.validList.clear();
  stream.triggeredCheckQueue.clear();
  stream.selectedRtp = Ice::PairRef();
  stream.selectedRtcp = Ice::PairRef();
  if (Private::SessionNetwork* network = stream.media->network()) {
    if (Private::IceNetwork* ice = network->ice()) ice->reset();
  }
}

Ice::CandidateRef findCandidate(const orv::array<Ice::CandidateRef>& candidates, i32 component,
                                const orv::network::address& address) {
  for (const Ice::CandidateRef& candidate : candidates) {
    if (candidate->component == component && candidate->address == address) return candidate;
  }
  return Ice::CandidateRef();
}

// The pair their controlling agent selected for one component: from our
// check list when it holds it, else made outside it.
Ice::PairRef remoteCandidatesPair(const Ice& agent, const Ice::Stream& stream, i32 component,
                                  const orv::network::address& ours, const orv::network::address& theirs) {
  for (const Ice::PairRef& pair : stream.checkList.pairs) {
    if (pair->local->component == component && pair->local->address == ours && pair->remote->address == theirs) {
      return pair;
    }
  }
  Ice::CandidateRef local = findCandidate(stream.localCandidates, component, ours);
  if (!local) {
    Ice::CandidateRef base;
    for (const Ice::CandidateRef& candidate : stream.localCandidates) {
      if (candidate->component == component && candidate->type == ice::candidate_type::host) {
        base = candidate;
        break;
      }
    }
    if (!base) return Ice::PairRef();
    local = ice::make_peer_reflexive(base, ours);
  }
  Ice::CandidateRef remote = findCandidate(stream.remoteCandidates, component, theirs);
  if (!remote) {
    remote = ice::make_candidate();
    remote->component = component;
    remote->address = theirs;
  }
  return ice::make_candidate_pair(std::move(local), std::move(remote), agent.role());
}

bool hasSucceededPair(const Ice::Stream& stream, i32 component, orv::string_const_ref foundation) {
  for (const Ice::PairRef& pair : stream.checkList.pairs) {
    if (pair->local->component == component && pair->state == ice::pair_state::succeeded &&
        pair->foundation.ref() == foundation) {
      return true;
    }
  }
  return false;
}

void unfreezeComponentOne(Ice::Stream& stream, orv::string_const_ref foundation) {
  for (Ice::PairRef& pair : stream.checkList.pairs) {
    if (pair->local->component == 1 && pair->state == ice::pair_state::frozen && pair->foundation.ref() == foundation) {
      pair->state = ice::pair_state::waiting;
    }
  }
}

}  // namespace

// --- Deciding ---

bool Session::decideIceUse(orv::sdp::session_description* ourAnswer, StreamInfo* audio, StreamInfo* video) {
  const char* reason = nullptr;
  const bool audioListsCandidates = audio && !audio->theirCandidates.empty();
  const bool videoListsCandidates = video && !video->theirCandidates.empty();
  if ((audio && showsMismatch(*audio)) || (video && showsMismatch(*video)) ||
      (audio && video && audioListsCandidates != videoListsCandidates)) {
    reason = kMismatch;
  } else if (!isIceAllowed()) {
    reason = "ICE is disabled on local side.";
  } else if (audio && !isValidIceInformation(*audio)) {
    reason = "Remote ICE information for audio stream is not valid.";
  } else if (video && !isValidIceInformation(*video)) {
    reason = "Remote ICE information for video stream is not valid.";
  }
  if (!reason) {
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::decideIceUse\nICE support detected.");
      log.set_attribute("State", stateText(state_));
    }
    return true;
  }
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::decideIceUse\nNot going to use ICE.");
    log.set_attribute("State", stateText(state_));
    log.set_attribute("Reason", reason);
  }
  for (StreamInfo* info : {audio, video}) {
    if (!info) continue;
    if (ourAnswer && static_cast<i32>(info->mediaIndex) < ourAnswer->media.size()) {
      // Only a true mismatch is flagged (RFC 5245 section 5.1): a peer
      // whose ICE we merely do not use must not think its candidates broke.
      ourAnswer->media[static_cast<i32>(info->mediaIndex)]->attributes.ice.mismatch =
          isIceAllowed() && !info->theirIceMismatch && reason == kMismatch;
    }
    clearTheirIce(*info);
  }
  return false;
}

// --- The agent ---

void Session::updateIceAgent(orv::sdp::session_description* ourAnswer, StreamInfo* audio, StreamInfo* video) {
  Ice& agent = *ice_;
  if (!decideIceUse(ourAnswer, audio, video)) {
    for (MediaStream* stream : {&audio_, &video_}) {
      std::lock_guard<std::mutex> hold(stream->receiveLock_);
      if (stream->info_) clearTheirIce(*stream->info_);
    }
    agent.reset();
    return;
  }
  const bool wasRunning = agent.state() == Ice::ListState::running;
  if (!wasRunning) {
    // RFC 8445 section 6.1.1: the offerer controls, unless the answerer is
    // the only full agent.
    const StreamInfo* any = audio ? audio : video;
    const bool theirLite = any && any->theirIceLite;
    agent.setRole(ourAnswer && !theirLite ? Ice::Role::controlled : Ice::Role::controlling);
  }
  orv::sdp::session_description& our = ourAnswer ? *ourAnswer : our_;
  audio_.updateIce(*this, audio, our);
  video_.updateIce(*this, video, our);

  // The list anew: streams with a check list, the lower media index first.
  const orv::array<Ice::Stream*> before = agent.streams();
  agent.clearStreams();
  Ice::Stream* listed[2] = {};
  i32 count = 0;
  for (const auto& [stream, info] : {std::pair{&audio_, audio}, std::pair{&video_, video}}) {
    Ice::Stream& record = agent.stream(*stream);
    if (!info || record.checkList.pairs.empty()) continue;
    listed[count++] = &record;
  }
  if (count == 2 && (video ? video->mediaIndex : 0) < (audio ? audio->mediaIndex : 0)) std::swap(listed[0], listed[1]);
  for (i32 i = 0; i < count; ++i) agent.appendStream(*listed[i]);
  for (Ice::Stream* gone : before) {
    if (gone != listed[0] && gone != listed[1]) dropChecks(*gone);
  }
  for (MediaStream* stream : {&audio_, &video_}) agent.publish(agent.stream(*stream));
  startChecks(wasRunning);
}

void Session::startChecks(bool wasRunning) {
  Ice& agent = *ice_;
  const auto& streams = agent.streams();
  bool anyRunning = false;
  for (const Ice::Stream* stream : streams) anyRunning |= stream->checkList.state == Ice::ListState::running;
  if (!anyRunning) return;
  Ice::Stream& first = *streams[0];
  if (!wasRunning) {
    ice::set_initial_states(first.checkList.pairs);
    return;
  }
  // Their new description arrived during the checks: wake a list that
  // everything left frozen, then let successes unfreeze their foundations.
  const bool othersFrozen = streams.size() == 1 || ice::all_pairs_frozen(streams[1]->checkList.pairs);
  if (ice::all_pairs_frozen(first.checkList.pairs) && othersFrozen && !first.checkList.pairs.empty()) {
    const Ice::PairRef lead = first.checkList.pairs[0];
    for (Ice::PairRef& pair : first.checkList.pairs) {
      if (pair.get() == lead.get() ||
          (pair->local->component == lead->local->component && pair->foundation.ref() == lead->foundation.ref())) {
        pair->state = ice::pair_state::waiting;
      }
    }
  }
  for (Ice::Stream* stream : streams) {
    const bool hasComponentTwo = ice::has_pair_for_component(stream->checkList.pairs, 2);
    for (const Ice::PairRef& succeeded : stream->checkList.pairs) {
      if (succeeded->local->component != 1 || succeeded->state != ice::pair_state::succeeded) continue;
      const orv::string_const_ref foundation = succeeded->foundation;
      for (Ice::PairRef& pair : stream->checkList.pairs) {
        if (pair->local->component != 1 && pair->state == ice::pair_state::frozen &&
            pair->foundation.ref() == foundation) {
          pair->state = ice::pair_state::waiting;
        }
      }
      if (hasComponentTwo && !hasSucceededPair(*stream, 2, foundation)) continue;
      for (Ice::Stream* other : streams) {
        if (other != stream) unfreezeComponentOne(*other, foundation);
      }
    }
  }
}

// --- One stream ---

void Session::MediaStream::updateIce(Session& session, StreamInfo* info, orv::sdp::session_description& our) {
  Ice& agent = *session.ice_;
  Ice::Stream& record = agent.stream(*this);
  const StreamInfo* old = info_.get();
  const bool sameIndex = old && info && old->mediaIndex == info->mediaIndex;
  const bool fresh = info && (!old || !sameIndex || !hasCredentials(*old));
  const bool replaced = old && !sameIndex;
  const bool same = sameIndex && sameCredentials(old->theirCredentials, info->theirCredentials);
  const bool restarted = sameIndex && hasCredentials(*old) && !same;
  const bool wasRunning = record.checkList.state == Ice::ListState::running;
  // RFC 8445 section 9: what the pairs proved before the restart stays at
  // hand while the new checks run.
  if (restarted) std::swap(record.validList, record.previousValidList);

  if (same && wasRunning) std::swap(record.checkList, record.previousCheckList);
  if (replaced || restarted) {
    ice::generate_credentials(ice_.local);
    dropChecks(record);
  }
  i32 entry = info ? static_cast<i32>(info->mediaIndex) : -1;
  if (entry >= our.media.size()) entry = -1;
  if (entry >= 0) our.media[entry]->attributes.ice.credentials = ice_.local;

  // A reset of the agent (a description without ICE) emptied the record;
  // the network's candidates are still the stream's.
  if (record.localCandidates.empty()) record.localCandidates = localCandidates_;
  if (fresh || restarted || (same && wasRunning)) {
    ice::candidates_from_sdp(info->theirCandidates, record.remoteCandidates);
    auto formed = ice::form_check_list(record.localCandidates, record.remoteCandidates, agent.role());
    record.checkList.pairs = std::move(formed->pairs);
    record.checkList.state = Ice::ListState::running;
    const i32 cap = agent.maxPairCount();
    if (record.checkList.pairs.size() > cap) {
      record.checkList.pairs.erase(cap, record.checkList.pairs.size() - cap);
    }
    if ((fresh || restarted) && !record.checkList.pairs.empty()) agent.listen(record);
    if (same) {
      ice::carry_over_states(record.checkList.pairs, record.validList, record.previousCheckList.pairs,
                             ice::pair_state::frozen);
    }
  } else if (info) {
    ice::candidates_from_sdp(info->theirCandidates, record.remoteCandidates);
  }
  if (!info) return;

  if (same && agent.role() == Ice::Role::controlled && info->theirRemoteCandidates) {
    const StreamInfo::RemoteCandidates& remote = *info->theirRemoteCandidates;
    record.selectedRtp = remoteCandidatesPair(agent, record, 1, remote.rtp, info->theirRtp);
    record.selectedRtcp = isUnsetAddress(remote.rtcp)
                              ? Ice::PairRef()
                              : remoteCandidatesPair(agent, record, 2, remote.rtcp, info->theirRtcp);
  }
  agent.publish(record);
  if (entry >= 0 && network_ && our.media[entry]->port.ref() != "0") {
    session.setRtpTransportData(*our.media[entry], *this, true);
  }
}

}  // namespace Rtp
