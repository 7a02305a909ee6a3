// Rtp_UdpSocket.h: one media UDP socket of a stream's network (RTP or RTCP
// component) and the seams around it.
//
// `Rtp::Bridge::IOutgoingUdpDataSink` / `Rtp::Bridge::IUdpSocket`: the
// operating-system side of a media socket (a backend): bound to one port on
// every usable local address, it sends from a chosen local address and hands
// every received datagram to an `IIncomingUdpDataSink` (Rtp_MediaSinks.h) on
// its own thread. The Linux backend is `UdpSocket::LowLatencyBackend`
// (Rtp_UdpSocketLowLatencyBackend.h); tests use the in-memory UDP fabric
// (siplib/tests/media_socket/Rtp_UdpFabric.h).
//
// `Rtp::Private::UdpSocket`: drives one backend. It keeps one address record
// per local address and gathers, per record and as the NAT traversal mode
// says, the mapped address from a STUN server (RFC 5389 Binding), a second
// mapped address through the server's CHANGED-ADDRESS (RFC 3489 section
// 11.2.3, symmetric NAT detection) and a relayed address from a TURN server
// (RFC 5766). It answers candidates, NAT status and the network type of a
// local address, chooses source and destination of outgoing media, and
// synthesises NAT64 destinations (RFC 6052) when an IPv6 local address talks
// to an IPv4 peer. It also carries the ICE packet I/O of the network's ICE
// agent and the TURN client.
//
// Socket states (setState; Error is final):
//   Initializing -> Ready    the backend reports ready (backendStateChanged)
//   Ready        -> Started  start()
//   any          -> Error    backend failure or unexpected backend state,
//                            start() outside Ready, no usable local address,
//                            a record left in phase NotStarted (unknown mode)
// Gathering phases of an address record (advanceState):
//   NotStarted -> QueryingMappedAddress | AllocatingRelayedAddress | Finished
//   QueryingMappedAddress -> QueryingChangedAddress | Finished
//   QueryingChangedAddress -> AllocatingRelayedAddress | Finished
//   AllocatingRelayedAddress -> QueryingMappedAddress | QueryingChangedAddress
//                               | Finished
//   Finished: the server transaction serves keep-alives and TURN refreshes.
// Time is counted in ticks of 100 ms (the shared orv::ticker); countdowns
// never go below 0. While ICE runs, received STUN is drained as it arrives
// (one posted message per burst) rather than on the next tick, so a check's
// answer does not wait up to a tick on each side.
//
// Owns: its backend, records, transactions, queued packets and buffers.
// Thread: the backend calls incomingUdpDataSinkWrite and its state callback
//   on its own thread; write()/send() come from the sending threads; all the
//   rest, the tick included, runs on the message-loop thread. m_lock guards
//   the state, the packet rings, the missed counters, the selected addresses
//   and channel and the TURN channel list; m_nat64Lock guards the NAT64
//   rule. The two are never held together. Records and transactions belong
//   to the loop thread and need no lock.
// Errors: none thrown past construction; failures show in state() and logs.
#pragma once

#include <memory>
#include <mutex>

#include "Rtp_MediaSinks.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_ice_model.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_interface_detector.h"
#include "orv_net_stun.h"
#include "orv_string.h"
#include "orv_ticker.h"
#include "orv_types.h"

namespace orv::network {
class nat64_detector;
namespace low_latency {
class communicator;
}  // namespace low_latency
}  // namespace orv::network

namespace orv::random::uniform {
class generator;
}  // namespace orv::random::uniform

namespace Rtp::Bridge {

class IOutgoingUdpDataSink {
 public:
  virtual ~IOutgoingUdpDataSink() = default;
  // Sends one datagram from `local` (one of the backend's bound addresses)
  // to `remote`. Fire-and-forget: nothing is sent from an unknown local
  // address or before udpSocketStart().
  virtual void outgoingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                        const orv::u8* data, orv::i32 size) = 0;
};

// One bound local address of a backend.
struct UdpSocketEndpoint {
  orv::u32 networkType = 0;  // 1 for a cellular interface, else 0
  orv::network::address localAddress;
  orv::string interfaceName;
  orv::string interfaceLabel;  // "name [address]"
};

class IUdpSocket : public IOutgoingUdpDataSink {
 public:
  // 0 not initialised, 1 ready (bound), 2 started (receiving), 3 failed.
  enum State : orv::u32 { NotInitialized = 0, Ready = 1, Started = 2, Failed = 3 };

  virtual void udpSocketState(orv::u32& state) = 0;
  // The message posted when the state changes (replaces the previous one).
  virtual void setCallback(orv::auto_ptr<orv::message>&& changed) = 0;
  // Cancels queued posts of the state message and destroys it.
  virtual void cancelNotifications() = 0;
  // One record per bound local address, in the order they were given.
  virtual void udpSocketEndpoints(orv::array<UdpSocketEndpoint>& out) = 0;
  // Starts delivering received datagrams (Ready -> Started).
  virtual void udpSocketStart() = 0;
};

}  // namespace Rtp::Bridge

namespace Rtp::Private {

// The record passed between a socket, its network and the ICE agent.
struct IcePacket {
  u32 component = 1;
  orv::network::address localAddress;
  orv::network::address remoteAddress;
  orv::network::stun::message message;
  orv::array<u8> bytes;  // the encoded message
  bool timedOut = false;
};

// A growable ring of owned objects: counters run freely, the slot of a
// counter is the counter modulo the capacity, a full ring doubles.
template <class T>
class OwnedRing {
 public:
  bool empty() const noexcept { return m_read == m_write; }
  u32 size() const noexcept { return m_write - m_read; }
  void push(orv::auto_ptr<T>&& item) {
    if (size() == static_cast<u32>(m_slots.size())) grow();
    m_slots[static_cast<i32>(m_write % static_cast<u32>(m_slots.size()))] = std::move(item);
    ++m_write;
  }
  // The oldest item; empty when the ring is empty.
  orv::auto_ptr<T> pop() {
    if (empty()) return {};
    orv::auto_ptr<T> item = std::move(m_slots[static_cast<i32>(m_read % static_cast<u32>(m_slots.size()))]);
    ++m_read;
    return item;
  }
  void swap(OwnedRing& other) noexcept {
    std::swap(m_slots, other.m_slots);
    std::swap(m_read, other.m_read);
    std::swap(m_write, other.m_write);
  }
  void clear() noexcept {
    m_slots.clear();
    m_read = m_write = 0;
  }

 private:
  void grow() {
    const i32 capacity = m_slots.empty() ? 8 : m_slots.size() * 2;
    orv::array<orv::auto_ptr<T>> bigger;
    bigger.resize(capacity);
    i32 i = 0;
    while (!empty()) bigger[i++] = pop();
    m_slots = std::move(bigger);
    m_read = 0;
    m_write = static_cast<u32>(i);
  }

  orv::array<orv::auto_ptr<T>> m_slots;
  u32 m_read = 0;
  u32 m_write = 0;
};

class UdpSocket;

// What a media socket needs of its network's shared context.
struct UdpSocketContext {
  // What a backend factory gets to build a backend with.
  struct BackendRequest {
    u32 socketKind = 0;
    const orv::array<orv::network::interface_info>* interfaces = nullptr;
    u16 port = 0;
    Bridge::IIncomingUdpDataSink* sink = nullptr;
    u32* errorCode = nullptr;
    const orv::string* logTag = nullptr;
  };
  using BackendFactory = orv::callback<orv::auto_ptr<Bridge::IUdpSocket>(const BackendRequest&)>;

  // Selects the platform's own UDP socket. There is none on Linux: must stay
  // false (a socket with it set fails at construction).
  bool usePlatformSocket = false;
  // The low-latency socket layer whose groups serve the backend's sockets.
  orv::network::low_latency::communicator* socketLayer = nullptr;
  // Builds the backend in place of the low-latency one when set (the
  // in-memory fabric of the tests).
  BackendFactory backendFactory;
  // The NAT64 prefix discovery; none: the well-known prefix stays.
  orv::network::nat64_detector* nat64Detector = nullptr;
  // The process's uniform generator with its lock (first TURN channel).
  orv::random::uniform::generator* random = nullptr;
  std::mutex* randomLock = nullptr;
};

class UdpSocket : public Bridge::IIncomingUdpDataSink {
 public:
  class LowLatencyBackend;

  // 0 "Initializing", 1 "Ready", 2 "Started", 3 "Error".
  enum class State : u32 { Initializing = 0, Ready = 1, Started = 2, Error = 3 };

  // NAT traversal modes (the settings' values).
  enum NatTraversalMode : u32 {
    Disabled = 0,
    Stun = 1,
    Turn = 2,
    TurnOrStun = 3,
    TurnAlways = 4,
    IceWithStun = 5,
    IceWithTurn = 6,
  };

  enum Phase : u32 {
    NotStarted = 0,
    QueryingMappedAddress = 1,
    QueryingChangedAddress = 2,
    AllocatingRelayedAddress = 3,
    Finished = 4,
  };

  // The STUN/TURN server to use, built by the network from its settings.
  struct ServerSettings {
    orv::network::address serverAddress;  // its IPv4 and IPv6 parts are the two families
    orv::string userName;
    orv::string password;
    orv::string userAgent;                // SOFTWARE when not empty
    bool requireResponseMac = false;
    bool ignoreSymmetricNat = false;      // never learn CHANGED-ADDRESS
    u32 substituteIpv4 = 0;               // public addresses behind a symmetric NAT
    orv::network::ipv6_groups substituteIpv6 = {};
  };

  struct Channel {
    u16 number = 0;  // 0: none (TURN channels are 0x4000-0x7FFF)
    orv::network::address peer;
  };

  // A TURN server trusted to relay to a local address: the server of a
  // record that holds a relayed address.
  struct RelayServer {
    orv::network::address localAddress;
    orv::network::address serverAddress;
  };

  // One STUN request with its retransmission and refresh timers (ticks).
  struct Transaction {
    Transaction();
    orv::string realm;
    orv::string nonce;
    orv::network::stun::message message;
    orv::array<u8> encoded;  // rebuilt by finalizeMessage
    u32 initialInterval = 2;
    u32 maximumInterval = 8;
    i32 transmissionsLeft = 0;
    i32 countdown = 0;
    i32 currentInterval = 0;
    i32 refreshCountdown = 0;
    i32 refreshPeriod = 0;
  };

  // One queued outgoing ICE packet.
  struct IceQueueEntry {
    orv::auto_ptr<IcePacket> packet;
    orv::network::address destination;
    orv::array<u8> bytes;
    u32 transmissionsLeft = 0;
    i32 countdown = 0;
    i32 currentInterval = 0;
    // Sent no more and never reported timed out, but kept until its time-out
    // so that an answer already on its way still reaches the agent.
    bool cancelled = false;
  };

  struct IceRequestQueue {
    u32 initialInterval = 2;
    u32 maximumInterval = 8;
    orv::array<orv::auto_ptr<IceQueueEntry>> entries;
  };

  // One local address and what was gathered for it.
  struct AddressRecord {
    u32 networkType = 0;  // 1 cellular, else 0
    orv::network::address localAddress;
    orv::string interfaceName;
    orv::string interfaceLabel;
    orv::network::address hostCandidateAddress;
    orv::network::address changedServerAddress;
    orv::network::address mappedAddress[2];
    orv::network::address relayedAddress;
    u32 allocationLifetime = 0;  // seconds, from the last Allocate/Refresh success; 0 unknown
    Channel channel;
    u32 phase = NotStarted;
    Transaction serverTransaction;
    orv::array<orv::network::address> permissionPeers;
    Transaction permissionTransaction;
    IceRequestQueue iceRequests;

    // label "[" local "@" name "]".
    orv::string text() const;
  };

  // A received STUN datagram on its way from the backend's thread to the
  // tick.
  struct PacketBuffer {
    orv::network::address localAddress;
    orv::network::address remoteAddress;
    orv::array<u8> bytes;
  };

  struct NatTraversalStatus {
    u32 networkType = 0;
    orv::network::address localAddress;
    orv::string interfaceName;
    orv::string interfaceLabel;
    bool natDetected = false;
    bool symmetricNatDetected = false;
    bool relayed = false;
    orv::network::address turnServerAddress;
  };

  // Socket kinds 1 and 3 are RTP, 2 and 4 RTCP (component 2); 0 other.
  // `bindInterfaces` are the local addresses to bind (all on `port`);
  // `errorCode` receives the backend's error code (0: bound).
  UdpSocket(UdpSocketContext& owner, u32 socketKind, const orv::network::address& signallingLocalHint,
            const orv::network::address& signallingRemoteHint,
            const orv::array<orv::network::interface_info>& bindInterfaces, u16 port,
            Bridge::IIncomingUdpDataSink& sink, u32& errorCode, orv::string_const_ref ownerLogTag);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The state, read under the lock. Virtual for the network's doubles.
  virtual State state() const;
  // Sends one media datagram (write()). Virtual for the network's doubles.
  virtual void send(const u8* data, u32 length);

  // "Initializing", "Ready", "Started", "Error"; "!!!" otherwise.
  static orv::string_const_ref stateText(u32 state) noexcept;
  // "Disabled", "Stun", "Turn", "Turn or Stun", "Turn Always",
  // "Ice with Stun", "Ice with Turn"; "!!!" otherwise.
  static orv::string_const_ref modeText(u32 mode) noexcept;

  // No host name, IPv4 or IPv6 part.
  static bool isEmptyAddress(const orv::network::address& value) noexcept;
  // Milliseconds of the monotonic counter (virtual in tests).
  static orv::i64 monotonicMs();

  const orv::string& logTag() const noexcept { return m_logTag; }
  u32 component() const noexcept { return m_component; }

  void setStateChangedMessage(orv::auto_ptr<orv::message>&& changed);
  void setAddressesChangedMessage(orv::auto_ptr<orv::message>&& changed);
  void resetAndGatherCandidates(u32 mode, orv::auto_ptr<ServerSettings>&& settings,
                                orv::auto_ptr<orv::message>&& addressesChanged);
  void start(const orv::network::address& local, const orv::network::address& remote);
  void update(const orv::network::address& local, const orv::network::address& remote);
  void write(const u8* data, i32 size);

  // Candidates, status and network type of the gathered addresses.
  void collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const;
  NatTraversalStatus natTraversalStatus() const;
  bool addressNetworkType(const orv::network::address& address, u32& networkType) const;
  bool gatheringFinished() const noexcept { return m_gatheringFinished; }

  // The ICE packet I/O of the network's ICE agent.
  void iceStart(orv::auto_ptr<orv::message>&& notify);
  void iceTakePackets(OwnedRing<IcePacket>& ring);
  void iceWritePacket(orv::auto_ptr<IcePacket>&& packet);
  // `id`: the magic cookie and transaction id (16 bytes).
  void iceCancelRequest(const u8 (&id)[16]);
  void iceReset();
  // Our ICE password: the peer's checks signed with it pass the receive
  // rate limit at once.
  void iceSetLocalPassword(orv::string_const_ref password);

  // From the backend's thread: one received datagram.
  void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, i32 length) override;
  // The 100 ms tick; `elapsed` >= 1.
  void tick(u32 elapsed);
  // Processes the received STUN datagrams waiting for the tick.
  void drainReceived();

  // Read-only views for the network and tests.
  const orv::array<orv::auto_ptr<AddressRecord>>& records() const noexcept { return m_records; }
  u32 natTraversalMode() const noexcept { return m_mode; }
  const ServerSettings* serverSettings() const noexcept { return m_settings.get(); }
  // The NAT64 rule now in use (64:ff9b::/96 until the detector says).
  orv::network::nat64_translation_rule nat64Rule() const;

 protected:
  // For the network's test doubles: a socket without owner or backend that
  // stays Initializing; doubles override state() and send().
  UdpSocket();

  // ---- States and gathering (Rtp_UdpSocket.cpp) ----
  void backendStateChanged();
  void setState(State next);
  void advanceState(AddressRecord& record, bool failed);
  // Acts on the record's (new) phase: prepares its request, or finishes.
  void enterPhase(AddressRecord& record);
  // True when the server settings share a family with the record.
  bool isServerUsable(const AddressRecord& record) const;
  // The configured server address reduced to the record's family.
  orv::network::address serverAddressFor(const AddressRecord& record) const;
  // Where the server transaction's request goes: the changed server address
  // (NAT64-synthesised) in phase 2, else serverAddressFor.
  orv::network::address serverTransactionDestination(const AddressRecord& record) const;
  // New id, interval reset, 5 transmissions, sent at the next tick; clears
  // the attributes unless `keepAttributes`. Call finalizeMessage after adding
  // the request's attributes.
  void prepareTransaction(Transaction& transaction, orv::network::stun::message_class type, u32 method,
                          bool keepAttributes);
  // SOFTWARE, then the credentials the method calls for, FINGERPRINT.
  void finalizeMessage(Transaction& transaction);
  // True when `message` answers the record's server transaction: same method,
  // cookie and transaction id, and `source` is where the request went.
  bool matchesServerTransaction(const AddressRecord& record, const orv::network::stun::message& message,
                                const orv::network::address& source) const;
  // The same for the permission transaction (source: the record's server).
  bool matchesPermissionTransaction(const AddressRecord& record, const orv::network::stun::message& message,
                                    const orv::network::address& source) const;
  // A matched and authenticated response to the server transaction, by
  // phase (Binding responses of phases 1 and 2 here; phase 3
  // processAllocateResponse; phase 4 processRefreshResponse).
  void processServerResponse(AddressRecord& record, const PacketBuffer& packet,
                             const orv::network::stun::message& message);
  // The mapped address of a response: XOR-MAPPED-ADDRESS, its 0x8020 form,
  // then MAPPED-ADDRESS; false when none decodes.
  static bool decodeMappedAddress(const orv::network::stun::message& message, orv::network::address& out);
  // Per tick: the server transaction's refresh countdown and retransmission.
  void serverTransactionTick(AddressRecord& record, u32 elapsed);
  // Sends `bytes` from `local` when the backend is Started; false otherwise.
  bool sendThroughBackend(const orv::network::address& local, const orv::network::address& remote,
                          const u8* data, i32 size);
  u32 backendState() const;
  static bool isNatDetected(const AddressRecord& record);
  static bool isSymmetricNatDetected(const AddressRecord& record);

  // ---- Addresses, NAT64, candidates (Rtp_UdpSocketAddresses.cpp) ----
  void nat64DetectorStateChanged();
  void finishGatheringIfPossible();
  void substitutePublicAddresses();
  void sendPrimingPackets();
  // `destination` made reachable from `local`: an IPv4-only destination gets
  // the NAT64 address when `local` is IPv6.
  orv::network::address synthesizeNat64(const orv::network::address& local,
                                        const orv::network::address& destination) const;

  // ---- TURN client (Rtp_UdpSocketTurn.cpp) ----
  void releaseAllocations();
  void prepareAllocateRequest(AddressRecord& record);
  void processAllocateResponse(AddressRecord& record, const PacketBuffer& packet,
                               const orv::network::stun::message& message);
  void processRefreshResponse(AddressRecord& record, const PacketBuffer& packet,
                              const orv::network::stun::message& message);
  void refreshCycleStep(AddressRecord& record);

  // The trusted TURN servers for the receiving thread, from the records.
  void updateRelayServers();
  // Authentication of a matched response; false when it is consumed
  // (ignored, or answered by a retry).
  bool authenticateResponse(AddressRecord& record, Transaction& transaction, const PacketBuffer& packet,
                            const orv::network::stun::message& message, orv::array_const_ref<u8> integrityInput);
  // Adds a peer to the record's permissions; true when a CreatePermission
  // was prepared.
  bool updatePermission(AddressRecord& record, const orv::network::address& peer);
  void permissionTransactionTick(AddressRecord& record, u32 elapsed);
  void processCreatePermissionResponse(AddressRecord& record, const PacketBuffer& packet,
                                       const orv::network::stun::message& message);

  // ---- Receive path, tick, ICE (Rtp_UdpSocketIo.cpp) ----
  void processIncomingPacket(AddressRecord& record, const PacketBuffer& packet);
  bool iceReceivePacket(AddressRecord& record, IceRequestQueue& queue, const orv::network::stun::message& message,
                        const PacketBuffer& packet);
  void iceRequestQueueTick(AddressRecord& record, u32 elapsed);
  // A packet that cannot be sent: a request goes back to the agent as timed
  // out, anything else is destroyed.
  void disposeIcePacket(orv::auto_ptr<IcePacket>&& packet);
  void queueForAgent(orv::auto_ptr<IcePacket>&& packet);

  UdpSocketContext* m_owner = nullptr;
  orv::string m_logTag;
  orv::auto_ptr<orv::ticker::user> m_ticker;
  Bridge::IIncomingUdpDataSink* m_sink = nullptr;
  mutable std::mutex m_lock;
  State m_state = State::Initializing;  // guarded by m_lock
  orv::notifier m_stateNotifier;
  orv::auto_ptr<orv::ticker::entry> m_tickEntry;
  u32 m_socketKind = 0;
  u32 m_component = 1;
  u32 m_mode = Disabled;
  orv::auto_ptr<ServerSettings> m_settings;
  orv::array<orv::auto_ptr<AddressRecord>> m_records;
  orv::notifier m_addressesNotifier;
  bool m_gatheringFinished = false;

  // ICE delivery.
  bool m_iceEnabled = false;
  // What a drain posted from the backend's thread finds: the socket, or
  // null once it is gone (both read and cleared on the loop thread).
  struct DrainLink {
    UdpSocket* socket = nullptr;
  };
  std::shared_ptr<DrainLink> m_drainLink;
  // The loop's entry for other threads, while ICE runs (guarded by m_lock).
  orv::shared_ptr<orv::message::dispatcher::multi_thread_context> m_drainContext;
  bool m_drainPosted = false;  // guarded by m_lock
  orv::notifier m_iceNotifier;
  OwnedRing<IcePacket> m_icePackets;

  // TURN channels ever created (guarded by m_lock).
  orv::array<Channel> m_turnChannels;

  // Received STUN datagrams (guarded by m_lock).
  OwnedRing<PacketBuffer> m_receivingRing;
  OwnedRing<PacketBuffer> m_drainingRing;
  OwnedRing<PacketBuffer> m_freeRing;
  u32 m_freeBuffers = 0;
  orv::i64 m_lastAcceptedBindingMs = 0;
  orv::i64 m_constructedMs = 0;

  orv::network::address m_signallingRemoteHint;
  // Guarded by m_lock.
  orv::network::address m_selectedLocal;
  orv::network::address m_selectedRemote;
  Channel m_selectedChannel;
  orv::array<u8> m_channelDataBuffer;

  orv::auto_ptr<Bridge::IUdpSocket> m_backend;  // guarded by m_lock; none after Error

  orv::auto_ptr<orv::handle> m_nat64Subscription;
  u32 m_nat64State = 0;
  mutable std::mutex m_nat64Lock;
  orv::network::nat64_translation_rule m_nat64Rule;  // guarded by m_nat64Lock

  orv::u64 m_incomingStunCount = 0;
  orv::u64 m_outgoingIceCount = 0;
  u32 m_missedBindingRequests = 0;
  u32 m_missedOtherStun = 0;
  orv::string m_icePassword;                // guarded by m_lock
  orv::array<RelayServer> m_relayServers;  // guarded by m_lock
};

}  // namespace Rtp::Private
