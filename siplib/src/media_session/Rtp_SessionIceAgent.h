// Rtp_SessionIceAgent.h: `Rtp::Session::Ice`, the ICE agent of one media
// session (RFC 8445 full agent with regular nomination, RFC 5245 where the
// two differ). It keeps one check list per media stream that takes part
// (audio and video, at most two), starts at most one check per stream on
// each 200 ms tick of the session (triggered checks first), answers the
// peer's checks, learns peer-reflexive candidates, builds the valid lists,
// resolves role conflicts (487), nominates as the controlling agent,
// concludes each stream and tells the session which pair carries RTP and
// RTCP. Checks travel through the ICE part of each stream's network
// (Rtp_NetworkIce.h), which sends, retransmits and times them out.
//
// Set-up from each description of theirs (which streams take part, the
// role at the start of a run, credentials and check lists) is the
// session's: it fills the per-stream records (`stream()`), lists the
// streams (`clearStreams`, `appendStream`), installs the packet callback
// (`listen`) and unfreezes the first pairs; `reset` when ICE is not used.
//
// Per-stream check-list states: Running when formed; Completed when
// concludeIfPossible finds every component nominated; Failed when every
// check ended without a valid pair for each component. Pair states follow
// RFC 8445 section 6.1.2.6 (Frozen, Waiting, In Progress, Succeeded,
// Failed); one pair object may sit in the check list, the valid list and
// the triggered-check queue at once.
// Invariants:
//  1. at most two streams are listed, in ascending media index;
//  2. a check list and a valid list hold their pairs by descending priority;
//  3. a check list never grows past MaxCandidatePairCountPerMediaStream
//     through the peer's checks, and a peer-reflexive candidate of theirs
//     is learnt only together with the pair it makes.
// Security: a packet is acted on only when its MESSAGE-INTEGRITY verifies
//   (our password for their checks, theirs for responses) and its
//   FINGERPRINT, when present, matches; our ufrag must start USERNAME.
//   Credentials and tie-breakers come from the secure generator; passwords
//   never reach the log ("********").
// Owns: the per-stream records (candidates, lists, selected pairs) and the
//   received-packet ring. The session owns the agent; the streams, their
//   networks and their stream information are the session's.
// Thread: loop-bound (the session's logic thread).
// Errors: packets that fail validation are ignored with the incident
//   "Ignoring received packet."; listing a third stream throws
//   orv::general_exception "Requested capacity too large".
#pragma once

#include "Rtp_NetworkIce.h"
#include "Rtp_Session.h"
#include "orv_callback.h"
#include "orv_ice_check_list.h"
#include "orv_incident.h"

namespace Rtp {

class Session::Ice {
 public:
  using Role = orv::network::ice::role;
  using ListState = orv::network::ice::check_list_state;
  using CandidateRef = orv::network::ice::candidate_ref;
  using PairRef = orv::network::ice::pair_ref;
  using Packet = orv::auto_ptr<Private::IcePacket>;

  // The ICE state of one media stream.
  struct Stream {
    MediaStream* media = nullptr;  // the session's audio or video stream
    // Ours: host, server-reflexive and relayed as gathered, then the
    // peer-reflexive ones learnt from responses.
    orv::array<CandidateRef> localCandidates;
    // Theirs, from their description, then the peer-reflexive ones learnt
    // from their checks.
    orv::array<CandidateRef> remoteCandidates;
    orv::network::ice::check_list previousCheckList;
    orv::network::ice::check_list checkList;
    orv::array<PairRef> previousValidList;
    orv::array<PairRef> validList;
    // New entries at the front, checks taken from the back.
    orv::array<PairRef> triggeredCheckQueue;
    PairRef selectedRtp;
    PairRef selectedRtcp;
    bool needsUpdatedOffer = false;

    // Empties everything above except `media`.
    void clear();
  };

  // What logState leaves out.
  struct LogOptions {
    bool withoutCandidateLists = false;
    bool withoutTheirInformation = false;
    const Stream* onlyStream = nullptr;
    const orv::network::ice::candidate_pair* onlyPair = nullptr;
  };

  // Draws the first tie-breaker; role Controlling, no stream listed.
  explicit Ice(Session& session);
  ~Ice();
  Ice(const Ice&) = delete;
  Ice& operator=(const Ice&) = delete;

  Role role() const noexcept { return m_role; }
  // Only at the start of an ICE run; while checks run only switchRole()
  // changes the role.
  void setRole(Role role) noexcept { m_role = role; }
  u64 tieBreaker() const noexcept { return m_tieBreaker; }
  // Set when a completed stream's selected pairs differ from the default
  // addresses of the two descriptions (RFC 5245 section 9.1.3); the
  // session's tick clears it when it starts the new offer.
  bool updateOurOffer() const noexcept { return m_updateOurOffer; }
  void clearUpdateOurOffer() noexcept { m_updateOurOffer = false; }
  // The overall state: Completed when every listed stream completed (also
  // with none listed); Running while one runs; Failed when all failed;
  // Completed when some completed and the rest failed.
  ListState state() const noexcept;

  // The record of the session's audio or video stream.
  Stream& stream(MediaStream& media) noexcept;
  const Stream& stream(const MediaStream& media) const noexcept;
  // The listed streams (check list not empty), ascending media index.
  const orv::array<Stream*>& streams() const noexcept { return m_streams; }
  void clearStreams() noexcept { m_streams.clear(); }
  // Throws orv::general_exception "Requested capacity too large" for a
  // third stream.
  void appendStream(Stream& stream);

  // Called with the media stream whose check list, candidates or network
  // changed through the agent (a check ended, a stream concluded): the
  // stream set-up starts or updates the network with the best valid or the
  // selected pairs. Empty: nothing is called.
  void setResultsHandler(orv::callback<void(MediaStream&)> handler);

  // Installs packetsArrived as the ICE packet callback of the stream's
  // network and hands it our password.
  void listen(Stream& stream);
  // Every listed stream's records emptied (new local credentials), its
  // network's ICE state reset; role Controlling, a new tie-breaker, the
  // list emptied and the update-our-offer flag cleared.
  void reset();
  // Copies the stream's selected pairs and our role into its SDP view.
  void publish(Stream& stream) const;

  // The session's 200 ms tick: at most one check per listed stream.
  void performChecks();
  // The network's notification: drains its packets into processPacket.
  void packetsArrived(Private::IceNetwork& network);
  // Validates one received packet (or a timed-out check of ours) and acts on
  // it.
  void processPacket(Stream& stream, Packet&& packet);
  void switchRole();
  // Adds the attribute "ICE State" (an indented XML text) to `log`.
  void logState(orv::incident::hidden::log& log, const LogOptions& options) const;

  // The pair cap of the settings (MaxCandidatePairCountPerMediaStream).
  i32 maxPairCount() const noexcept;
  // RTP, and RTCP when the check list pairs it, have a valid pair.
  bool hasValidPairForEveryComponent(const Stream& stream) const noexcept;
  // Asks the session's tick for an updated offer, as a concluded stream
  // whose selected pairs differ from the default addresses does.
  void requestUpdatedOffer() noexcept { m_updateOurOffer = true; }

 private:
  void processRequest(Stream& stream, Packet&& packet);
  void processResponse(Stream& stream, Packet&& packet);
  void processTimedOutRequest(Stream& stream, Packet&& packet);
  void processSuccessResponse(Stream& stream, const PairRef& checked, const orv::network::address& mapped);
  void sendCheck(Stream& stream, const PairRef& pair);
  void sendPacket(Stream& stream, Packet&& packet);
  void finishCheck(Stream& stream, const PairRef& pair);
  void concludeIfPossible();

  Private::IceNetwork* networkOf(const Stream& stream) const noexcept;
  void reportResults(Stream& stream);
  void ignorePacket(const Packet& packet, orv::string_const_ref reason) const;
  void answerRoleConflict(Stream& stream, const Packet& request);
  void unfreezeOtherStreams(const Stream& done, orv::string_const_ref foundation);
  void unfreezeFrozenStreams(const Stream& except);
  void failPair(Stream& stream, const PairRef& pair);
  orv::auto_ptr<orv::message> packetMessage(Private::IceNetwork& network);

  Session& m_session;
  Role m_role = Role::controlling;
  u64 m_tieBreaker = 0;
  bool m_updateOurOffer = false;
  Stream m_audio;
  Stream m_video;
  orv::array<Stream*> m_streams;
  Private::OwnedRing<Private::IcePacket> m_received;
  orv::callback<void(MediaStream&)> m_resultsHandler;
};

}  // namespace Rtp
