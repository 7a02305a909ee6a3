// Rtp_Session.h: `Rtp::Session`, the media session of one call: our
// session description and theirs, one audio, one video and one
// text-message stream, the SDES keys of each stream, group membership for
// local conferences, and the reports to its owner through installed
// messages. This module holds the model and its life (Rtp_Session.cpp),
// writing the media lines of our offers and answers
// (Rtp_SessionOurDescription.cpp), reading their offers and answers
// (Rtp_SessionTheirDescription.cpp), the text-message stream over MSRP
// (Rtp_SessionMessageStream.cpp), the offer/answer machine with hold and
// pending requests (Rtp_SessionOfferAnswer.cpp), the stream networks and
// their interfaces (Rtp_SessionNetworks.cpp) and the status reports and
// statistics (Rtp_SessionStatus.cpp). The ICE agent, the stream update,
// the I/O sessions and the network factory are installed through the
// interfaces of Rtp_SessionSeams.h.
//
// Owns: its streams, each stream's network and SDES keys (wiped when
//   released), its descriptions, its MSRP transport and message queues.
//   Shares the RTP context.
// Thread: loop-bound (the logic thread). Only the streams' sink operations
//   run on media threads, under the stream's receive or send lock.
// Errors: nothing here throws but allocation; refused media lines carry
//   their reason in the debug log, and the owner reads the error stack when
//   the state is Error. Every SDP text that reaches the log goes through
//   orv::sdp::redacted(): key parameters never reach it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "Msrp_Core.h"
#include "Rtp_Context.h"
#include "Rtp_MediaIo.h"
#include "Rtp_MediaSinks.h"
#include "Rtp_SessionNetwork.h"
#include "Rtp_SessionSettings.h"
#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_ice_model.h"
#include "orv_net_interface_detector.h"
#include "orv_ticker.h"
#include "orv_message.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {
class AudioIoControl;
class VideoIoControl;
class AudioDataSource;
struct StreamSharedState;
struct SessionSharedState;

// One NAT-traversal server of the session's working copy: the settings'
// entry and its numeric address once known.
struct NatServer {
  Settings::TurnServer settings;
  orv::network::address address;
};
}  // namespace Rtp::Private

namespace Rtp {

enum class Direction : u32 { Incoming = 0, Outgoing = 1 };
enum class HoldState : u32 { Active = 0, Held = 1 };

// Bit set: 1 "Audio", 2 "IncomingVideo", 4 "OutgoingVideo", 8 "TextMessage".
namespace DesiredMedia {
inline constexpr u32 Audio = 1;
inline constexpr u32 IncomingVideo = 2;
inline constexpr u32 OutgoingVideo = 4;
inline constexpr u32 TextMessage = 8;
}  // namespace DesiredMedia

// The transport protocol of a media line as one bit.
enum class TransportProfile : u32 {
  None = 0,
  Avp = 1,
  Avpf = 2,
  Savp = 4,
  Savpf = 8,
  UdpTlsSavp = 16,
  UdpTlsSavpf = 32,
  TcpMsrp = 64,
  TcpTlsMsrp = 128,
};
namespace ProfileMask {
inline constexpr u32 Plain = 3;
inline constexpr u32 Sdes = 12;
inline constexpr u32 Dtls = 48;
inline constexpr u32 Secure = 60;
inline constexpr u32 AnyRtp = 63;
inline constexpr u32 Msrp = 192;
}  // namespace ProfileMask

// "RTP/AVP" ... "TCP/TLS/MSRP"; empty for None or an unknown value.
orv::string_const_ref transportProfileText(TransportProfile profile) noexcept;
// The whole text against the eight texts, ignoring case; None when none.
TransportProfile parseTransportProfile(orv::string_const_ref text) noexcept;

orv::string_const_ref directionText(Direction value) noexcept;
orv::string_const_ref holdStateText(HoldState value) noexcept;
// The set bits' names in bit order, separated by ","; empty for none.
orv::string desiredMediaText(u32 desired);

// The local and remote address of the call's signalling channel; networks
// rate interfaces by them.
struct SignallingHintAddresses {
  orv::network::address local;
  orv::network::address remote;
  orv::string localInterface;
  orv::string remoteInterface;
};

struct HoldPair {
  HoldState ours = HoldState::Active;
  HoldState theirs = HoldState::Active;
};

class Session {
 public:
  // The session's ICE agent (Rtp_SessionIceAgent.h).
  class Ice;

  // 0 "NotInitialized" ... 6 "Error".
  enum class State : u32 {
    NotInitialized = 0,
    PreparingOurOffer = 1,
    PreparingOurAnswer = 2,
    OurOfferChanged = 3,
    OurAnswerReady = 4,
    NotInTransaction = 5,
    Error = 6,
  };
  static orv::string_const_ref stateText(State state) noexcept;

  // Error domain "RTP": 0 "NoAcceptableMediaStream", 1 "NoNetwork".
  enum class ErrorCode : u32 { NoAcceptableMediaStream = 0, NoNetwork = 1 };
  static orv::string_const_ref errorCodeText(u32 code) noexcept;
  struct ErrorRecord {
    orv::string domain;
    u32 code = 0;
    orv::string message;
  };

  // One local SDES key of a stream (RFC 4568): its tag in offers (empty
  // when not offered), suite, master key and salt. Wiped when released.
  struct SdesKey {
    orv::string tag;
    u32 suite = 0;
    orv::array<u8> masterKey;
    orv::array<u8> masterSalt;
    SdesKey() = default;
    SdesKey(const SdesKey&) = default;
    SdesKey(SdesKey&&) noexcept = default;
    SdesKey& operator=(const SdesKey&) = default;
    SdesKey& operator=(SdesKey&&) noexcept = default;
    ~SdesKey();
  };

  // The SDES keys chosen from their crypto attribute. Wiped when released.
  struct SdesChoice {
    orv::string tag;  // theirs
    u32 suite = 0;
    orv::array<u8> ourKey, ourSalt, theirKey, theirSalt;
    u64 keyDerivationRate = 0;  // 0, or 2 to the power of their KDR
    u64 srtpLifetime = 0;
    u64 srtcpLifetime = 0;
    orv::array<u8> mki;
    SdesChoice() = default;
    SdesChoice(const SdesChoice&) = default;
    SdesChoice& operator=(const SdesChoice&) = default;
    ~SdesChoice();
  };

  // What the ICE agent holds for one stream that the SDP writer reads.
  struct StreamIce {
    orv::sdp::ice_credentials local;
    orv::array<orv::sdp::candidate> localCandidates;
    bool checkListCompleted = false;
    bool controlling = false;
    struct Pair {
      orv::sdp::candidate local;
      orv::sdp::candidate remote;
    };
    std::optional<Pair> selectedRtp;
    std::optional<Pair> selectedRtcp;
  };

  // The negotiated audio or video stream.
  struct StreamInfo {
    u32 mediaIndex = 0;
    u32 theirDirection = 0;  // orv::sdp::direction
    HoldState ourHoldState = HoldState::Active;
    u32 heldByPeer = 0;
    Settings::CodecOptions codecOptions;
    orv::string chosenCodec;  // rtpmap text of the codec we send with
    u32 chosenPayload = 0;
    orv::array_map<u32, u32> telephoneEvents;   // clock rate to payload number
    orv::array_map<u32, orv::string> accepted;  // payload number to rtpmap text
    // Accepted payloads keyed by rtpmap text (ASCII case folded to lower).
    orv::array_map<orv::string, u32> payloadMap;
    std::unique_ptr<SdesChoice> sdes;
    bool theirIceLite = false;
    bool theirIceMismatch = false;
    orv::sdp::ice_credentials theirCredentials;
    orv::array<orv::sdp::candidate> theirCandidates;
    struct RemoteCandidates {
      orv::network::address rtp, rtcp;
    };
    std::unique_ptr<RemoteCandidates> theirRemoteCandidates;
    orv::network::address theirRtp, theirRtcp;
    bool rtcpMux = false;
    orv::sdp::setup theirSetup = orv::sdp::setup::none;
    orv::sdp::fingerprint theirFingerprint;
    u32 ourDtlsRole = 0;  // 0 none, 1 active, 2 passive
    orv::string theirZrtpHash;  // their a=zrtp-hash value, empty when none
  };

  // The SSRC and track of what we send on one medium.
  struct SourceRecord {
    u32 ssrc = 0;
    orv::string trackId;
  };

  class MediaStream : public Private::IPacketSink, public Private::IPayloadSink {
   public:
    explicit MediaStream(orv::string_const_ref kind);
    // Media threads: the packet goes to the I/O session (none yet: dropped).
    void packetSinkWrite(const Private::ReceivedRtpPacket& packet) override;
    // Media threads: forwarded to the network's sender under the send lock.
    bool payloadSinkIsReady() override;
    void payloadSinkWrite(orv::array_const_ref<u8> payload, u32 timestamp, bool marker) override;
    void payloadSinkWriteEvent(u32 event, u32 volume, u32 duration, bool end) override;
    void payloadSinkWriteKeepAlive(orv::array_const_ref<u8> silence, u32 timestamp) override;

    orv::string_const_ref kind() const noexcept { return kind_; }  // "audio", "video"
    Private::SessionNetwork* network() const noexcept { return network_.get(); }
    const StreamInfo* info() const noexcept { return info_.get(); }
    const orv::array<SdesKey>& localKeys() const noexcept { return localKeys_; }
    const SourceRecord& source() const noexcept { return source_; }
    StreamIce& ice() noexcept { return ice_; }
    const StreamIce& ice() const noexcept { return ice_; }
    bool hasIoSession() const noexcept { return io_ != nullptr; }
    Private::MediaIoSession* ioSession() const noexcept { return io_.get(); }

    // What the encoders of the media I/O read: the payload number we send
    // with, the telephone-event payload number (-1: none) and the encoder
    // reference of the I/O session.
    struct SharedInfo {
      i32 outgoingPayload = 0;
      i32 telephoneEventPayload = -1;
      u64 encoderReference = 0;
    };
    SharedInfo sharedInfo() const {
      std::lock_guard<std::mutex> hold(sharedLock_);
      return shared_;
    }
    // Sets up this stream's ICE state from their new stream information
    // (none: the stream left their description): keeps, restarts or
    // replaces credentials and check list, carries results over, and as
    // the controlled agent takes the pairs their remote-candidates name.
    // `our` is the description whose media entry shows our credentials.
    void updateIce(Session& session, StreamInfo* info, orv::sdp::session_description& our);

    // The addresses the network was last started or updated with.
    const Private::MediaAddresses& selectedAddresses() const noexcept { return selection_; }
    // The remote addresses learned from received media that outgoing media
    // may use (the session's tick refreshes them).
    const orv::network::address& learnedRtp() const noexcept { return learnedRtp_; }
    const orv::network::address& learnedRtcp() const noexcept { return learnedRtcp_; }
    // What the stream shares with its network (security status, counters).
    const std::shared_ptr<Private::StreamSharedState>& sharedState() const noexcept { return sharedState_; }
    // The network's local candidates once it was ready, and the addresses
    // of the default candidates of components 1 and 2 among them.
    const orv::array<orv::network::ice::candidate_ref>& localCandidates() const noexcept { return localCandidates_; }
    const orv::network::address& defaultLocalRtpAddress() const noexcept { return defaultRtp_; }
    const orv::network::address& defaultLocalRtcpAddress() const noexcept { return defaultRtcp_; }
    // Where our descriptions and the start of `network` (the stream's,
    // possibly taken out for an update) say media arrives without ICE: the
    // default candidates (a TURN relay outranks the socket's own address),
    // else the network's own defaults.
    orv::network::address offeredRtpAddress(const Private::SessionNetwork& network) const;
    orv::network::address offeredRtcpAddress(const Private::SessionNetwork& network) const;
    bool isEarlySessionConcluded() const noexcept { return earlySessionConcluded_; }

   private:
    friend class Session;
    orv::string kind_;
    std::shared_ptr<Private::StreamSharedState> sharedState_;
    orv::array<orv::network::ice::candidate_ref> localCandidates_;
    orv::network::address defaultRtp_, defaultRtcp_;
    orv::string tag_;
    StreamIce ice_;
    orv::array<SdesKey> localKeys_;
    std::unique_ptr<StreamInfo> info_;            // guarded by receiveLock_
    std::unique_ptr<Private::MediaIoSession> io_;  // guarded by receiveLock_
    std::mutex receiveLock_;
    std::mutex sendLock_;  // guards network_
    mutable std::mutex sharedLock_;  // guards shared_; taken inside receiveLock_
    SharedInfo shared_;
    bool earlySessionConcluded_ = false;
    // SHA-1 fingerprint of the SDES keys last handed to the network.
    u8 sdesDigest_[20] = {};
    double incomingEnergyPeriod_ = 0.25;  // seconds (audio)
    double outgoingEnergyPeriod_ = 0.25;
    // Logic thread only: the network's selection and what it learned.
    Private::MediaAddresses selection_;
    orv::network::address learnedRtp_, learnedRtcp_;
    std::unique_ptr<Private::SessionNetwork> network_;
    SourceRecord source_;
    // SSRCs used with the current keys: a new network never reuses one, so
    // no (key, SSRC, index) triple repeats.
    std::vector<u32> usedSsrcs_;
  };

  // Text messages over MSRP.
  class MessageStream {
   public:
    struct Info {
      i32 mediaIndex = 0;
      i32 answeredByUs = 0;  // 1: we answered their offer (passive role)
      Msrp::Core::Path theirPath;
    };
    struct Result {
      orv::string messageId;
      bool success = false;
      u32 code = 0;  // 0 success, 2 stopped or transport failed, 3 refused by the answer, 4 peer failure
    };
    // Incoming text assemblies and binary transfers kept at once; more are
    // refused towards the peer (a peer cannot make us hold unbounded state).
    static constexpr i32 kMaxIncoming = 16;

    Msrp::Core::PrivateSession* transport() const noexcept { return transport_.get(); }
    const Info* info() const noexcept { return info_.get(); }

   private:
    friend class Session;
    std::unique_ptr<Info> info_;
    orv::auto_ptr<Msrp::Core::PrivateSession> transport_;
    orv::notifier receivedNotifier_;
    orv::array_map<orv::string, std::unique_ptr<Msrp::BinaryMessage::TextAssembler>> receiving_;
    std::vector<std::unique_ptr<Msrp::ReceivedMessage>> received_;  // oldest first
    std::vector<std::unique_ptr<Msrp::Core::OutgoingMessage>> sendQueue_;
    orv::string messageInFlight_;      // its Message-ID
    orv::string messageTransaction_;   // the transaction of its SEND
    orv::notifier transferNotifier_;
    orv::array_map<orv::string, std::unique_ptr<Msrp::BinaryMessage::IncomingTransfer>> transfers_;
    std::vector<std::unique_ptr<Msrp::BinaryMessage::IncomingTransfer>> finishedTransfers_;
    std::vector<std::unique_ptr<Msrp::Core::OutgoingTransfer>> transferQueue_;
    orv::string transferInFlight_;     // the transfer's Message-ID
    orv::string transferTransaction_;  // the transaction of its part's SEND
    orv::notifier resultsNotifier_;
    std::vector<std::unique_ptr<Result>> results_;
  };

  class Group {
   public:
    const std::vector<Session*>& members() const noexcept { return members_; }
    bool isActive() const noexcept { return active_; }
    // Stores the flag and switches the I/O groups of the last members with
    // an audio and a video I/O session.
    void activate(bool on);

   private:
    friend class Session;
    std::vector<Session*> members_;
    bool active_ = false;
  };

  // Takes over the settings. The owner's tag starts the session's log tag.
  static std::unique_ptr<Session> create(std::shared_ptr<Context> context, u32 callIndex,
                                         std::unique_ptr<Settings::Session> settings, Direction direction,
                                         HoldPair hold, u32 desiredMedia, Msrp::Core::UserAgent* msrp,
                                         orv::string_const_ref ownerTag);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  State state() const noexcept { return state_; }
  // The offer/answer machine's only way to change the state; posts the
  // state notifier. Error is entered through addError().
  void setState(State next);
  const orv::array<ErrorRecord>& errors() const noexcept { return errors_; }
  // Appends a record and enters Error, unless already in Error.
  void addError(orv::string_const_ref domain, u32 code, orv::string_const_ref message);

  const orv::string& logTag() const noexcept { return tag_; }
  const Settings::Session& settings() const noexcept { return *settings_; }
  const Settings::SessionSrtp& srtp() const noexcept;
  Direction direction() const noexcept { return direction_; }
  HoldPair holdState() const noexcept { return hold_; }
  u32 desiredMedia() const noexcept { return desiredMedia_; }
  const std::shared_ptr<Context>& context() const noexcept { return context_; }

  void setStateChangedMessage(orv::auto_ptr<orv::message>&& message);
  void setTextMessageResultsMessage(orv::auto_ptr<orv::message>&& message);
  void setIncomingTextMessageMessage(orv::auto_ptr<orv::message>&& message);
  void setHoldStateChangedMessage(orv::auto_ptr<orv::message>&& message);
  void setKeyFrameRequestMessage(orv::auto_ptr<orv::message>&& message);
  void cancelStateNotifications();
  void setSignallingChannelHintAddresses(const SignallingHintAddresses& hints) { hints_ = hints; }
  const SignallingHintAddresses& signallingChannelHintAddresses() const noexcept { return hints_; }
  // 0.0 while the stream has no audio I/O session.
  float incomingAudioLevel() const noexcept { return 0.0f; }
  float outgoingAudioLevel() const noexcept { return 0.0f; }
  std::unique_ptr<MessageStream::Result> takeTextMessageResult();
  std::unique_ptr<Msrp::ReceivedMessage> takeReceivedTextMessage();

  const orv::sdp::session_description& ourDescription() const noexcept { return our_; }
  std::unique_ptr<orv::sdp::session_description> ourSessionDescription() const;

  MediaStream& audio() noexcept { return audio_; }
  MediaStream& video() noexcept { return video_; }
  // What the streams' networks share: the dispatcher, which stream is the
  // audio stream, the session's ZRTP record.
  Private::SessionSharedState& networkShared() const noexcept { return *networkShared_; }
  Ice& iceAgent() noexcept { return *ice_; }
  const Ice& iceAgent() const noexcept { return *ice_; }
  MessageStream& messages() noexcept { return messages_; }

  // Installs (or with null drops) a stream's network. A network that comes
  // while the stream's keys are unchanged gets an SSRC the stream has not
  // used with them.
  void setStreamNetwork(MediaStream& stream, std::unique_ptr<Private::SessionNetwork> network);
  // Takes the negotiated stream from their description (the stream update).
  void setStreamInfo(MediaStream& stream, std::unique_ptr<StreamInfo> info);

  // --- ICE from their description ---
  // After their offer or answer was read, before the streams are updated:
  // decides whether ICE is used, sets the role at the start of a run,
  // updates each stream's ICE state, lists the streams anew and starts the
  // checks; resets the agent when ICE is not used. `ourAnswer` is our
  // answer when we answer their offer, else null.
  void updateIceAgent(orv::sdp::session_description* ourAnswer, StreamInfo* audio, StreamInfo* video);
  // Whether ICE is used for their description; on "no" their ICE
  // information is cleared and, in an answer, a true mismatch is flagged.
  bool decideIceUse(orv::sdp::session_description* ourAnswer, StreamInfo* audio, StreamInfo* video);

  // --- Streams at work ---
  // After an offer and answer: attaches the negotiated audio and video
  // streams to I/O sessions and starts or updates their networks, stops
  // what is no longer negotiated, and hands over the text-message stream.
  void updateStreams(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video,
                     std::unique_ptr<MessageStream::Info> text);
  void updateAudioStream(std::unique_ptr<StreamInfo> info);
  void updateVideoStream(std::unique_ptr<StreamInfo> info);
  // Stops the stream's network (it stays Ready with the stream) and drops
  // its I/O session and stream information.
  void stopAudioStream();
  void stopVideoStream();
  // Hands the ICE results, addresses and keys to the stream's network;
  // nothing when none of them changed and the network runs.
  void startOrUpdateNetwork(MediaStream& stream, Private::SessionNetwork& network);
  // The tick's latching: takes the remote addresses the network learned
  // from received media (with SRTP only authenticated ones) and passes a
  // change on to the network.
  void refreshLearnedAddresses(MediaStream& stream);
  // Whether their description holds a video line that these settings
  // could accept on a network of `type`.
  static bool hasAcceptableVideo(const Context& context, const Settings::Session& settings, Private::NetworkType type,
                                 const orv::sdp::session_description& theirs);

  // Group membership for local conferences; a group never keeps a single
  // member.
  void joinGroup(Session& other);
  void leaveGroup();
  Group* group() const noexcept { return group_.get(); }

  // --- Offer and answer (Rtp_SessionOfferAnswer.cpp) ---
  // States: NotInitialized -> PreparingOurOffer (prepareOurOffer) or
  // PreparingOurAnswer (processTheirOffer); PreparingOurOffer ->
  // OurOfferChanged (finishOurOffer, once the networks are ready) ->
  // NotInTransaction (their final answer, ourOfferFailed); PreparingOurAnswer
  // -> OurAnswerReady (finishOurAnswer) -> NotInTransaction (takeOurAnswer
  // after the early session was concluded). Error is entered by addError()
  // and left only by ourOfferFailed() or a concluding takeOurAnswer().
  // Invariant: desired media and our hold state change only through
  // handlePendingChanges(), in NotInitialized and NotInTransaction; requests
  // made during a transaction wait in the pending values.

  // How processTheirOffer() took their offer. Glare: it came while our own
  // offer is prepared or out; it is refused without entering Error, so the
  // call layer answers 491 (RFC 3261 section 14.2) and our offer stays.
  enum class TheirOfferVerdict : u32 { Accepted = 0, Unchanged = 1, Glare = 2, WrongState = 3 };
  static orv::string_const_ref theirOfferVerdictText(TheirOfferVerdict verdict) noexcept;
  struct AnswerFlags {
    bool isFinal = true;
    bool concludeEarlySession = true;
  };

  void prepareOurOffer();
  void forceOurOffer();
  TheirOfferVerdict processTheirOffer(const orv::sdp::session_description& offer);
  TheirOfferVerdict processTheirOffer(const orv::sdp::session_description& offer, bool concludeEarlySession);
  // `ourOffer` is the offer they answered (logged only).
  void processTheirAnswer(const orv::sdp::session_description& ourOffer, const orv::sdp::session_description& answer,
                          AnswerFlags flags);
  void processTheirAnswer(const orv::sdp::session_description& ourOffer, const orv::sdp::session_description& answer);
  void ourOfferFailed(const orv::sdp::session_description& ourOffer);
  // Our answer for the owner to send; null when no stream was acceptable.
  // Before the early session is concluded a copy, so it can be sent again.
  std::unique_ptr<orv::sdp::session_description> takeOurAnswer();
  void concludeEarlySession(bool conclude);
  void setDesiredMedia(u32 value);
  void setHoldState(HoldState value);
  void handlePendingChanges();
  void finishOurOffer();
  void finishOurAnswer();
  // Every 200 ms from the first offer or answer on: learned addresses, key
  // frames, stale text messages, ICE checks, ICE's offer update, status.
  void tick();

  u32 pendingDesiredMedia() const noexcept { return pendingDesiredMedia_; }
  HoldState pendingHoldState() const noexcept { return pendingHold_; }
  const orv::sdp::session_description& theirDescription() const noexcept { return their_; }
  const orv::sdp::session_description* storedAnswer() const noexcept { return answer_.get(); }
  u32 sessionVersion() const noexcept { return sessionVersion_; }

  // The direction of a stream in their description: its media line's, else
  // the session's, else sendonly for the RFC 2543 hold address 0.0.0.0,
  // else sendrecv.
  static orv::sdp::direction theirDirection(const orv::sdp::session_description& theirs, i32 mediaIndex) noexcept;
  // Our answer's direction (RFC 3264 section 6.1 and 8.4): what they send we
  // receive, and while we hold we do not receive.
  static orv::sdp::direction answerDirection(orv::sdp::direction theirs, HoldState ours) noexcept;

  // --- Installed parts (Rtp_SessionSeams.h) ---
  // Installing an audio I/O session hands it the stored energy periods,
  // sources, hold pair and early-session mark; null removes it.
  void setAudioIo(std::unique_ptr<Private::AudioIoControl> io);
  void setVideoIo(std::unique_ptr<Private::VideoIoControl> io);
  Private::AudioIoControl* audioIo() const noexcept { return audioIo_.get(); }
  Private::VideoIoControl* videoIo() const noexcept { return videoIo_.get(); }

  // --- Networks (Rtp_SessionNetworks.cpp) ---
  void initializeNetworks();
  // The local network changed: rebuilds every network when the state
  // allows it (after their answer when our offer is out).
  void networkParametersChanged();
  void someNetworkChanged();
  void audioNetworkStateChanged();
  void videoNetworkStateChanged();
  void noNetworkTimeout();
  void resolveNatTraversalServers();
  void selectFeasibleInterfaces(orv::array<orv::network::interface_info>& out);
  Settings::NatTraversalMode natTraversalMode() const noexcept { return natMode_; }
  const orv::array<Private::NatServer>& natTraversalServers() const noexcept { return natServers_; }

  // --- Status and statistics (Rtp_SessionStatus.cpp) ---
  struct MediaStatus {
    bool audioIncoming = false, audioOutgoing = false;
    orv::string audioIncomingCodec, audioOutgoingCodec;
    bool videoIncoming = false, videoOutgoing = false;
    orv::string videoIncomingCodec, videoOutgoingCodec;
    bool operator==(const MediaStatus& other) const;
  };
  struct NatTraversalStatus {
    Private::NetworkNatStatus local;  // only the local entry's fields are used
    bool natDetected = false;
    bool symmetricNatDetected = false;
    bool relayInUse = false;
    orv::network::address relayServer;
    u32 iceState = 0;  // 0 "Off", 1 "Running", 2 "Completed", 3 "Failed"
    bool iceFoundSomeValidPair = false;
    // Compares all but the local entry's kind and label.
    bool operator==(const NatTraversalStatus& other) const;
  };
  struct SecurityReport {
    bool mediaRunning = false;
    u32 state = 0;
    u32 kind = 0;
    orv::string incomingCipher, outgoingCipher;
    bool operator==(const SecurityReport& other) const;
  };
  // The call's statistics: what the session reads and writes; the rest is
  // copied through from the audio stream's counters.
  struct Statistics {
    u64 packetsSent = 0, bytesSent = 0, packetsReceived = 0, bytesReceived = 0;
    i32 incomingLossPercent = 0;  // since the previous update
    u64 receiverReports = 0;      // the peer's receiver reports that may be acted on
    i32 reportedLossPercent = 0;  // the peer's last report about what we send
  };
  // The last five loss samples of one kind (percent).
  struct LossHistory {
    bool full = false;
    u32 next = 0;
    i32 samples[5] = {};
    void add(i32 sample) noexcept;
    i32 median() const noexcept;
  };

  bool collectMediaStatus();
  bool collectNatTraversalStatus();
  bool collectSecurityStatus();
  void collectStatus();
  MediaStatus mediaStatus();
  NatTraversalStatus natTraversalStatus();
  // Audio, then video.
  std::pair<SecurityReport, SecurityReport> securityStatus();
  void setStatusObserver(orv::auto_ptr<orv::message>&& message);
  // Fills `stats` from the audio stream and adapts the outgoing video bit
  // rate to loss; steered only by RTCP that may be acted on.
  Statistics& updateStats(Statistics& stats);
  void setIncomingAudioEnergyUpdatePeriod(double seconds);
  void setOutgoingAudioEnergyUpdatePeriod(double seconds);
  void setMohSource(std::unique_ptr<Private::AudioDataSource> source);
  void setRbtSource(std::unique_ptr<Private::AudioDataSource> source);

  // --- Our description ---
  // The media lines of an offer: audio, video, then text message. Renews
  // the WMS identifiers first when that semantic is on.
  void writeOurOfferMedia();
  void updateMediaDescription(orv::sdp::session_description& our, MediaStream& stream, TransportProfile plain,
                              TransportProfile secure);
  void updateMediaTextMessageDescription(orv::sdp::session_description& our);
  // The placeholder origin of an offer or answer ("IP6" "::1" when the
  // connection data is IPv6, else "IP4" "172.26.170.170").
  static void setPlaceholderOrigin(orv::sdp::session_description& description);
  void setMediaDirection(orv::sdp::media_description& media, HoldState hold) const;
  void setRtpTransportData(orv::sdp::media_description& media, const MediaStream& stream, bool refresh) const;
  static void rejectMediaDescription(orv::sdp::media_description& media);
  static void rejectMediaDescriptions(orv::sdp::session_description& description, orv::string_const_ref kind,
                                      u32 mask);
  static i32 findMediaDescription(const orv::sdp::session_description& description, orv::string_const_ref kind,
                                  u32 mask);
  static bool hasMediaDescriptionWithProfile(const orv::sdp::session_description& description, u32 mask);
  // The profiles finishing an offer uses from the settings.
  TransportProfile plainProfile() const noexcept;
  TransportProfile secureProfile() const noexcept;
  bool isIceAllowed() const noexcept;
  Private::NetworkType networkTypeOf(const MediaStream& stream) const;

  // --- Their description ---
  // Walks their media lines: accepts or refuses each, writing our matching
  // line (or their line in the rejected form) into `working`, whose media
  // list is rebuilt; their lines may be moved out of `theirs`.
  void processTheirSessionDescription(orv::sdp::session_description& working, std::unique_ptr<StreamInfo>& audio,
                                      std::unique_ptr<StreamInfo>& video,
                                      std::unique_ptr<MessageStream::Info>& text,
                                      orv::sdp::session_description& theirs);
  static bool isDtlsUsable(const orv::sdp::session_description& theirs, i32 mediaIndex);

  // --- Text messages ---
  // Makes the MSRP transport through the user agent (none without one).
  void textMessageCreateTransport();
  void queueTextMessage(std::unique_ptr<Msrp::Core::OutgoingMessage> message);
  void queueTransfer(std::unique_ptr<Msrp::Core::OutgoingTransfer> transfer);
  void updateTextMessageStream(std::unique_ptr<MessageStream::Info> info);
  void stopTextMessageStream();
  // Their answer refused the text-message stream: code 3 for every waiting item.
  void textMessageStreamRefused();
  void textMessageStreamStateChanged();
  void processTextMessageTransport();
  // The item in flight came back: reported (or refused) for the message,
  // one part further (or failed) for the transfer.
  void finishMessageInFlight(bool success);
  void finishTransferPart(bool success);
  // The tick's check: a message waiting longer than the settings allow for
  // missing chunks goes to the received ring as it is.
  void retireStaleTextMessages();

 private:
  Session(std::shared_ptr<Context> context, u32 callIndex, std::unique_ptr<Settings::Session> settings,
          Direction direction, HoldPair hold, u32 desiredMedia, Msrp::Core::UserAgent* msrp,
          orv::string_const_ref ownerTag);

  void generateLocalKeys(MediaStream& stream);
  void resetMediaStream(MediaStream& stream);
  u32 freshSsrc(MediaStream& stream);
  const orv::array<orv::string>& configuredCodecs(const MediaStream& stream, Private::NetworkType type) const;
  const Settings::NetworkTypeSettings& networkSettings(Private::NetworkType type) const;
  const CodecInfoList& codecsOf(const MediaStream& stream) const;
  void addOfferPayloadFormats(orv::sdp::media_description& media, const MediaStream& stream,
                              Private::NetworkType type, const orv::array_map<orv::string, u32>* theirMap) const;
  void addAnswerPayloadFormats(orv::sdp::media_description& media, const MediaStream& stream,
                               const StreamInfo& info) const;
  void addSsrcAttributes(orv::sdp::media_description& media, const SourceRecord& source) const;
  // The session-level "WMS" msid semantic with our media stream identifier;
  // `renew` (offers) draws new identifiers, answers keep the ones they have.
  void setWmsSemantic(orv::sdp::session_description& description, bool renew);
  void addOfferCrypto(orv::sdp::media_description& media, const MediaStream& stream) const;
  void fillConnectionData(orv::sdp::connection& connection, const orv::network::address& address,
                          const MediaStream& stream) const;
  void setMsrpTransportData(orv::sdp::media_description& media) const;

  // Their description (Rtp_SessionTheirDescription.cpp).
  struct Negotiation;
  bool negotiateCodecs(const MediaStream& stream, const orv::sdp::media_description& theirs,
                       Private::NetworkType type, StreamInfo& info) const;
  static bool negotiateCodecsWith(const CodecInfoList& codecs, const Settings::Session& settings,
                                  const Settings::NetworkTypeSettings& network, const orv::array<orv::string>& configured,
                                  const orv::sdp::media_description& theirs, StreamInfo& info);
  bool chooseSdesCrypto(SdesChoice& out, orv::sdp::media_description& ours, const orv::sdp::media_description& theirs,
                        MediaStream& stream);
  std::unique_ptr<StreamInfo> processAudioVideo(orv::string& reason, orv::sdp::media_description& ours,
                                                const orv::sdp::session_description& theirs, i32 index,
                                                MediaStream& stream, TransportProfile profile,
                                                const StreamInfo* earlier);
  bool processTextMessage(orv::string& reason, orv::sdp::media_description& ours,
                          const orv::sdp::media_description& theirs, i32 index,
                          const std::unique_ptr<MessageStream::Info>& earlier,
                          std::unique_ptr<MessageStream::Info>& made);

  // Streams at work (Rtp_SessionStreams.cpp).
  struct IcePairAddresses {
    orv::network::address local, localBase, remote;
  };
  // What ICE offers a stream's network: the best valid pairs while the
  // checks run and every component has one, else the selected pairs.
  struct IceChoice {
    orv::string checkListState;
    bool allComponentsValid = false;
    std::optional<IcePairAddresses> rtp, rtcp;
    // The best valid pairs were chosen: their texts for the log.
    bool usesBestValidPairs = false;
    orv::string rtpPairText, rtcpPairText;
  };
  IceChoice iceChoice(const MediaStream& stream) const;
  // The local address of the stream's selected RTP pair, when ICE is in use
  // and has one.
  std::optional<orv::network::address> iceSelectedLocalRtp(const MediaStream& stream) const;
  void updateMediaStream(MediaStream& stream, std::unique_ptr<StreamInfo> info);
  // ICE set-up (Rtp_SessionIceSetup.cpp).
  void startChecks(bool wasRunning);
  void stopMediaStream(MediaStream& stream);
  void joinIoGroup(MediaStream& stream);
  i32 telephoneEventPayload(const StreamInfo& info) const;
  bool usesSrtp(const MediaStream& stream, const Private::LearnedAddresses& learned) const;
  // Offer and answer.
  void reportWrongState(orv::string_const_ref function);
  void registerTickAndResolve();
  void updateStreamsNow(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video,
                        std::unique_ptr<MessageStream::Info> text);
  void applyTheirDirection(StreamInfo& info, const orv::sdp::session_description& theirs) const;
  void logOperation(orv::string_const_ref function);
  void logSetting(orv::string_const_ref function, orv::string_const_ref name, const orv::string& value);

  // Networks.
  void createNetwork(MediaStream& stream, const orv::array<orv::network::interface_info>& interfaces);
  void dropNetwork(MediaStream& stream);
  void streamNetworkStateChanged(MediaStream& stream, orv::string_const_ref function);
  void collectLocalCandidates(MediaStream& stream);
  void networkFailedAfterDescription(const orv::error_stack& errors);
  void dnsQueryFinished(bool ipv4, i32 index, bool found, const orv::network::address& value);
  bool theirDescriptionHasVideo() const;
  bool textMessageDesired() const;
  void installNetworkNotifiers();

  // Text messages (Rtp_SessionMessageStream.cpp).
  void failQueuedItems(u32 code);
  void sendNextTextItem();
  void appendResult(orv::string_const_ref messageId, bool success, u32 code);
  void retireReceiving();
  void installTransportMessages();
  u64 nowMs() const;
  i32 incomingCount() const;

  std::shared_ptr<Context> context_;
  u32 callIndex_ = 0;
  orv::string tag_;
  std::unique_ptr<Settings::Session> settings_;
  Direction direction_;
  State state_ = State::NotInitialized;
  orv::array<ErrorRecord> errors_;
  orv::notifier stateNotifier_;
  orv::notifier holdNotifier_;
  orv::notifier keyFrameNotifier_;
  SignallingHintAddresses hints_;
  HoldPair hold_;
  u32 desiredMedia_ = 0;
  Msrp::Core::UserAgent* msrp_ = nullptr;
  orv::sdp::session_description their_;
  orv::sdp::session_description our_;
  bool keepNegotiatedPayloadNumbers_ = true;
  u32 sessionVersion_ = 0;
  std::shared_ptr<Group> group_;
  HoldState pendingHold_ = HoldState::Active;
  u32 pendingDesiredMedia_ = 0;
  orv::string mediaStreamId_;
  MediaStream audio_{"audio"};
  MediaStream video_{"video"};
  // The streams' networks borrow it; the destructor drops them first.
  std::shared_ptr<Private::SessionSharedState> networkShared_;
  MessageStream messages_;
  // After the streams: built once they exist, gone before them.
  std::unique_ptr<Ice> ice_;
  // Offer and answer.
  std::unique_ptr<orv::sdp::session_description> answer_;
  bool pendingForceOffer_ = false;
  bool pendingNetworkParametersChanged_ = false;
  orv::auto_ptr<orv::ticker::user> ticker_;
  orv::auto_ptr<orv::ticker::entry> tickEntry_;
  orv::notifier streamUpdateNotifier_;

  // Installed parts.
  std::unique_ptr<Private::AudioIoControl> audioIo_;
  std::unique_ptr<Private::VideoIoControl> videoIo_;

  // Networks.
  Settings::NatTraversalMode natMode_ = Settings::NatTraversalMode::Disabled;
  orv::array<Private::NatServer> natServers_;
  orv::auto_ptr<orv::handle> dnsA_, dnsAaaa_;
  orv::notifier preparationNotifier_;  // runs someNetworkChanged()
  orv::notifier networkChangeNotifier_;  // runs networkParametersChanged()
  orv::notifier noNetworkTimer_;
  bool noNetwork_ = false;

  // Status.
  orv::notifier statusNotifier_;
  MediaStatus mediaCollected_, mediaDelivered_;
  NatTraversalStatus natCollected_, natDelivered_;
  SecurityReport audioSecurityCollected_, audioSecurityDelivered_;
  SecurityReport videoSecurityCollected_, videoSecurityDelivered_;
  LossHistory incomingAudioLoss_, reportedAudioLoss_, incomingVideoLoss_, reportedVideoLoss_;
  u64 audioReportCounter_ = 0, videoReportCounter_ = 0;
  // Per stream: the counters at the previous statistics update and the
  // peer's last report that may be acted on.
  struct StatisticsBase {
    u64 expected = 0, received = 0;
    u64 trustedReports = 0;
    i32 reportedLoss = 0;
  } audioInterval_, videoInterval_;
  double incomingEnergyPeriod_ = 0.25, outgoingEnergyPeriod_ = 0.25;
  std::unique_ptr<Private::AudioDataSource> mohSource_, rbtSource_;
};

}  // namespace Rtp
