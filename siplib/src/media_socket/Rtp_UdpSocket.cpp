// The media UDP socket's states, construction and candidate gathering: the
// per-record gathering machine (STUN Binding to the server for the mapped
// address, RFC 5389; again to the server's CHANGED-ADDRESS to detect a
// symmetric NAT, RFC 3489 section 10.3; TURN Allocate, RFC 5766) and the
// retransmission timer of the server transaction (RFC 5389 section 7.2.1:
// an initial 200 ms interval doubling up to 800 ms, five transmissions).
#include "Rtp_UdpSocket.h"

#include <algorithm>
#include <cstring>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocketLowLatencyBackend.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_time.h"

namespace Rtp::Private {

namespace stun = orv::network::stun;
using orv::network::address;

namespace {

constexpr u32 kTickMs = static_cast<u32>(orv::ticker::resolution());
constexpr u32 kInitialIntervalTicks = (kTickMs + 199) / kTickMs;
constexpr i32 kTransmissions = 5;

constexpr u32 kBindingMethod = 1;
constexpr u32 kCreatePermissionMethod = 8;

constexpr const char* kAdvanceState = "Rtp::Private::UdpSocket::advanceState";
constexpr const char* kTick = "Rtp::Private::UdpSocket::tick";

bool sameEndpoint(const address& a, const address& b) noexcept {
  return a.port == b.port && orv::network::is_same_host(a, b);
}

}  // namespace

bool UdpSocket::isEmptyAddress(const address& value) noexcept {
  return value.host_name.empty() && value.ipv4 == 0 && orv::network::is_unspecified_ipv6(value.ipv6);
}

orv::i64 UdpSocket::monotonicMs() {
  return orv::time::hidden::performance_counter() / (orv::time::hidden::performance_frequency() / 1000);
}

UdpSocket::Transaction::Transaction() {
  initialInterval = kInitialIntervalTicks;
  maximumInterval = 4 * kInitialIntervalTicks;
  message.type_class = stun::message_class::request;
  message.method = kBindingMethod;
}

orv::string UdpSocket::AddressRecord::text() const {
  return orv::format("%{}[%{}@%{}]", interfaceLabel, localAddress.format(), interfaceName);
}

orv::string_const_ref UdpSocket::stateText(u32 state) noexcept {
  static constexpr const char* kTexts[] = {"Initializing", "Ready", "Started", "Error"};
  return state < 4 ? orv::string_const_ref(kTexts[state]) : orv::string_const_ref("!!!");
}

orv::string_const_ref UdpSocket::modeText(u32 mode) noexcept {
  static constexpr const char* kTexts[] = {"Disabled",      "Stun",          "Turn",         "Turn or Stun",
                                           "Turn Always",   "Ice with Stun", "Ice with Turn"};
  return mode < 7 ? orv::string_const_ref(kTexts[mode]) : orv::string_const_ref("!!!");
}

// ---------------------------------------------------------------------------
// Construction and destruction

UdpSocket::UdpSocket() = default;

UdpSocket::UdpSocket(UdpSocketContext& owner, u32 socketKind, const address& signallingLocalHint,
                     const address& signallingRemoteHint,
                     const orv::array<orv::network::interface_info>& bindInterfaces, u16 port,
                     Bridge::IIncomingUdpDataSink& sink, u32& errorCode, orv::string_const_ref ownerLogTag)
    : m_owner(&owner), m_ticker(orv::make_auto<orv::ticker::user>()), m_sink(&sink), m_socketKind(socketKind) {
  (void)signallingLocalHint;
  m_logTag = orv::format("%{}RtpUdpSocket[%{X}]", ownerLogTag, static_cast<orv::u64>(reinterpret_cast<std::uintptr_t>(this)));
  m_component = (socketKind == 2 || socketKind == 4) ? 2 : 1;
  m_constructedMs = monotonicMs();
  m_lastAcceptedBindingMs = m_constructedMs;
  m_signallingRemoteHint = signallingRemoteHint;
  m_nat64Rule = orv::network::nat64_translation_rule();
  {
    orv::network::ipv6_groups wellKnown = {0x64, 0xff9b, 0, 0, 0, 0, 0, 0};
    for (i32 g = 0; g < 8; ++g) m_nat64Rule.words[g] = wellKnown[g];
    m_nat64Rule.prefix_length = 96;
  }

  errorCode = 0;
  if (owner.backendFactory) {
    UdpSocketContext::BackendRequest request;
    request.socketKind = socketKind;
    request.interfaces = &bindInterfaces;
    request.port = port;
    request.sink = this;
    request.errorCode = &errorCode;
    request.logTag = &m_logTag;
    m_backend = owner.backendFactory(request);
  } else if (owner.usePlatformSocket) {
    // No platform socket on this system: the network must not ask for one.
    errorCode = 1;
  } else if (owner.socketLayer != nullptr) {
    m_backend = orv::auto_ptr<Bridge::IUdpSocket>(new LowLatencyBackend(
        &owner, *owner.socketLayer, socketKind, bindInterfaces, port, *this, errorCode, m_logTag));
  } else {
    errorCode = 1;
  }
  if (m_backend && errorCode != 0) m_backend.reset();
  if (!m_backend) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_state = State::Error;
    return;
  }
  backendStateChanged();
}

UdpSocket::~UdpSocket() {
  // A drain already posted finds no socket.
  if (m_drainLink) m_drainLink->socket = nullptr;
  releaseAllocations();
  orv::auto_ptr<Bridge::IUdpSocket> backend;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    backend = std::move(m_backend);
  }
  // Outside the lock: destruction waits for a running receive callback,
  // which takes the lock.
  backend.reset();
  m_nat64Subscription.reset();
  m_receivingRing.clear();
  m_drainingRing.clear();
  m_freeRing.clear();
  m_records.clear();
  m_settings.reset();
  m_tickEntry.reset();
  m_stateNotifier.cancel();
  m_addressesNotifier.cancel();
  m_iceNotifier.cancel();
}

UdpSocket::State UdpSocket::state() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_state;
}

void UdpSocket::send(const u8* data, u32 length) { write(data, static_cast<i32>(length)); }

void UdpSocket::setStateChangedMessage(orv::auto_ptr<orv::message>&& changed) {
  m_stateNotifier.cancel();
  m_stateNotifier.set_pending(std::move(changed));
}

void UdpSocket::setAddressesChangedMessage(orv::auto_ptr<orv::message>&& changed) {
  m_addressesNotifier.cancel();
  m_addressesNotifier.set_pending(std::move(changed));
}

u32 UdpSocket::backendState() const {
  std::lock_guard<std::mutex> hold(m_lock);
  u32 value = Bridge::IUdpSocket::Failed;
  if (m_backend) m_backend->udpSocketState(value);
  return value;
}

// ---------------------------------------------------------------------------
// States

void UdpSocket::backendStateChanged() {
  u32 backend = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_backend) return;
    m_backend->setCallback(orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &UdpSocket::backendStateChanged)));
    m_backend->udpSocketState(backend);
  }
  const State current = state();
  const u32 before = static_cast<u32>(current);
  switch (backend) {
    case 0:
      if (before != 0) setState(State::Error);
      break;
    case 1:
      setState(before == 0 ? State::Ready : State::Error);
      break;
    case 2:
      if (before == 0 || before == 3) setState(State::Error);
      break;
    case 3:
      setState(State::Error);
      break;
    default:
      break;
  }
}

void UdpSocket::setState(State next) {
  orv::auto_ptr<Bridge::IUdpSocket> dropped;
  orv::auto_ptr<orv::ticker::entry> droppedTick;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (next == m_state) return;
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Rtp::Private::UdpSocket::setState");
      log.set_attribute("Current State", stateText(static_cast<u32>(m_state)));
      log.set_attribute("Next State", stateText(static_cast<u32>(next)));
    }
    m_state = next;
    if (next == State::Error) {
      droppedTick = std::move(m_tickEntry);
      dropped = std::move(m_backend);
    }
  }
  // Destroying a backend waits for a receive callback that is running, and
  // that callback takes m_lock: the backend goes after the lock is released
  // (it is already out of m_backend, so nothing reaches it any more).
  dropped.reset();
  droppedTick.reset();
  m_stateNotifier.post();
}

// ---------------------------------------------------------------------------
// Gathering

void UdpSocket::resetAndGatherCandidates(u32 mode, orv::auto_ptr<ServerSettings>&& settings,
                                         orv::auto_ptr<orv::message>&& addressesChanged) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::resetAndGatherCandidates\nStarted gathering local candidate addresses.");
    log.set_attribute("Mode", modeText(mode));
    orv::incident::set_address_attribute(log, "STUN/TURN Server Address", settings ? settings->serverAddress : address());
  }
  releaseAllocations();
  m_mode = mode;
  m_settings = std::move(settings);
  m_records.clear();
  m_addressesNotifier.cancel();
  m_addressesNotifier.set_pending(std::move(addressesChanged));
  m_gatheringFinished = false;

  u32 backend = backendState();
  if (m_settings && backend == Bridge::IUdpSocket::Ready) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_backend) m_backend->udpSocketStart();
  }
  backend = backendState();
  orv::array<Bridge::UdpSocketEndpoint> endpoints;
  if (backend == Bridge::IUdpSocket::Ready || backend == Bridge::IUdpSocket::Started) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_backend) m_backend->udpSocketEndpoints(endpoints);
  }
  if (endpoints.size() > 1 && mode != IceWithStun && mode != IceWithTurn) endpoints.pop_back_n(endpoints.size() - 1);

  for (const Bridge::UdpSocketEndpoint& endpoint : endpoints) {
    orv::auto_ptr<AddressRecord> record = orv::make_auto<AddressRecord>();
    record->networkType = endpoint.networkType;
    record->localAddress = endpoint.localAddress;
    record->interfaceName = endpoint.interfaceName;
    record->interfaceLabel = endpoint.interfaceLabel;
    record->hostCandidateAddress = endpoint.localAddress;
    record->permissionTransaction.message.method = kCreatePermissionMethod;
    const bool ipv6 = !orv::network::is_unspecified_ipv6(endpoint.localAddress.ipv6);
    m_records.push_back(std::move(record));
    if (ipv6 && !m_nat64Subscription) nat64DetectorStateChanged();
  }

  if (m_records.empty()) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Rtp::Private::UdpSocket::resetAndGatherCandidates\nFailed to obtain any usable local address.");
    }
    setState(State::Error);
    return;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    orv::string discovered;
    for (i32 i = 0; i < m_records.size(); ++i) {
      if (i != 0) discovered.append("\n");
      discovered.append(m_records[i]->text());
    }
    log.append_message("Rtp::Private::UdpSocket::resetAndGatherCandidates");
    log.set_attribute("Discovered Local Addresses", discovered);
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_receivingRing.empty() && m_freeRing.empty()) {
      for (i32 i = 0; i < 16; ++i) m_freeRing.push(orv::make_auto<PacketBuffer>());
    }
  }
  for (i32 i = m_records.size() - 1; i >= 0; --i) advanceState(*m_records[i], false);

  // Error (an unknown mode) has already dropped the tick for good.
  if (state() == State::Error) return;
  orv::auto_ptr<orv::ticker::entry> entry =
      (*m_ticker)->add(ORV_HERE, orv::callback<void(int)>([this](int elapsed) { tick(static_cast<u32>(elapsed)); }),
                       static_cast<i32>(kTickMs));
  std::lock_guard<std::mutex> hold(m_lock);
  m_tickEntry = std::move(entry);
}

bool UdpSocket::isNatDetected(const AddressRecord& record) {
  return !isEmptyAddress(record.mappedAddress[0]) && !(record.mappedAddress[0] == record.localAddress);
}

bool UdpSocket::isSymmetricNatDetected(const AddressRecord& record) {
  return isNatDetected(record) && !isEmptyAddress(record.mappedAddress[1]) &&
         !(record.mappedAddress[1] == record.mappedAddress[0]);
}

bool UdpSocket::isServerUsable(const AddressRecord& record) const {
  if (!m_settings) return false;
  const address& server = m_settings->serverAddress;
  if (server.ipv4 != 0 && record.localAddress.ipv4 != 0) return true;
  return !orv::network::is_unspecified_ipv6(server.ipv6) &&
         !orv::network::is_unspecified_ipv6(record.localAddress.ipv6);
}

address UdpSocket::serverAddressFor(const AddressRecord& record) const {
  if (!m_settings) return address();
  address server = m_settings->serverAddress;
  if (record.localAddress.ipv4 != 0) {
    for (u16& group : server.ipv6) group = 0;
  } else {
    server.ipv4 = 0;
  }
  return server;
}

address UdpSocket::serverTransactionDestination(const AddressRecord& record) const {
  if (record.phase == QueryingChangedAddress) return synthesizeNat64(record.localAddress, record.changedServerAddress);
  return serverAddressFor(record);
}

void UdpSocket::advanceState(AddressRecord& record, bool failed) {
  const u32 ended = record.phase;
  if (ended >= QueryingMappedAddress && ended <= AllocatingRelayedAddress) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kAdvanceState);
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      if (ended == QueryingMappedAddress) {
        if (isEmptyAddress(record.mappedAddress[0])) {
          log.append_message("\nFailed to obtain mapped address from the STUN/TURN server.");
          orv::incident::set_address_attribute(log, "STUN/TURN Server Address", serverAddressFor(record));
        } else {
          log.append_message("\nGot mapped address.");
          orv::incident::set_address_attribute(log, "Mapped Address [0]", record.mappedAddress[0]);
          log.set_attribute("Detected NAT", isNatDetected(record) ? "Yes" : "No");
        }
      } else if (ended == QueryingChangedAddress) {
        if (isEmptyAddress(record.mappedAddress[1])) {
          log.append_message("\nFailed to obtain mapped address using the changed STUN/TURN server address.");
          orv::incident::set_address_attribute(log, "Changed STUN/TURN Server Address", record.changedServerAddress);
        } else {
          log.append_message("\nGot mapped address using the changed STUN/TURN server address.");
          orv::incident::set_address_attribute(log, "Mapped Address [1]", record.mappedAddress[1]);
          log.set_attribute("Detected Symmetric NAT", isSymmetricNatDetected(record) ? "Yes" : "No");
        }
      } else if (isEmptyAddress(record.relayedAddress)) {
        log.append_message("\nFailed to allocate relayed address from the TURN server.");
        orv::incident::set_address_attribute(log, "TURN Server Address", serverAddressFor(record));
      } else {
        log.append_message("\nGot relayed address.");
        orv::incident::set_address_attribute(log, "Relayed Address", record.relayedAddress);
      }
    }
  }

  // The next phase by mode and the phase that ended.
  const u32 mode = m_mode;
  if (mode > IceWithTurn) return enterPhase(record);
  const bool allocatingFirst = mode == TurnAlways || mode == IceWithTurn;
  u32 next = Finished;
  if (mode != Disabled) {
    switch (ended) {
      case NotStarted:
        next = isServerUsable(record) ? (allocatingFirst ? AllocatingRelayedAddress : QueryingMappedAddress) : Finished;
        break;
      case QueryingMappedAddress:
        next = isEmptyAddress(record.changedServerAddress) ? Finished : QueryingChangedAddress;
        break;
      case QueryingChangedAddress:
        next = (!allocatingFirst && isSymmetricNatDetected(record) && (mode == Turn || mode == TurnOrStun))
                   ? AllocatingRelayedAddress
                   : Finished;
        break;
      case AllocatingRelayedAddress:
        if (mode == IceWithTurn && !failed) {
          next = (!isEmptyAddress(record.mappedAddress[0]) && !isEmptyAddress(record.changedServerAddress)) ? QueryingChangedAddress
                                                                                              : QueryingMappedAddress;
        }
        break;
      default:
        break;
    }
  }
  // "Turn Always" sends media only through the relay: without a relayed
  // address the socket fails rather than fall back to the host address.
  if (mode == TurnAlways && next == Finished && isEmptyAddress(record.relayedAddress)) next = NotStarted;
  record.phase = next;
  enterPhase(record);
}

void UdpSocket::enterPhase(AddressRecord& record) {
  switch (record.phase) {
    case NotStarted:
      setState(State::Error);
      break;
    case QueryingMappedAddress:
    case QueryingChangedAddress: {
      prepareTransaction(record.serverTransaction, stun::message_class::request, kBindingMethod, false);
      finalizeMessage(record.serverTransaction);
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kAdvanceState);
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        if (record.phase == QueryingMappedAddress) {
          log.append_message("\nQuerying the STUN/TURN server for mapped address.");
          orv::incident::set_address_attribute(log, "STUN/TURN Server Address", serverAddressFor(record));
        } else {
          log.append_message("\nQuerying the STUN/TURN server for mapped address using the changed address.");
          orv::incident::set_address_attribute(log, "Changed STUN/TURN Server Address", record.changedServerAddress);
        }
      }
      break;
    }
    case AllocatingRelayedAddress:
      prepareAllocateRequest(record);
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kAdvanceState);
        log.append_message("\nAllocating relayed address on the TURN server.");
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        orv::incident::set_address_attribute(log, "TURN Server Address", serverAddressFor(record));
      }
      break;
    case Finished:
      refreshCycleStep(record);
      record.serverTransaction.refreshCountdown = record.serverTransaction.refreshPeriod;
      finishGatheringIfPossible();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Transactions

void UdpSocket::prepareTransaction(Transaction& transaction, stun::message_class type, u32 method, bool keepAttributes) {
  transaction.currentInterval = static_cast<i32>(transaction.initialInterval);
  transaction.transmissionsLeft = kTransmissions;
  transaction.countdown = 1;
  transaction.message.type_class = type;
  transaction.message.method = method;
  // RFC 5389 section 3: transaction ids others cannot guess.
  stun::new_transaction_id(transaction.message);
  if (!keepAttributes) transaction.message.attributes.clear();
}

void UdpSocket::finalizeMessage(Transaction& transaction) {
  Turn::Credentials credentials;
  if (m_settings) {
    credentials.userName = m_settings->userName;
    credentials.password = m_settings->password;
  }
  Turn::finalise(transaction.message, transaction.realm, transaction.nonce, credentials,
                 m_settings ? orv::string_const_ref(m_settings->userAgent) : orv::string_const_ref(),
                 transaction.encoded);
}

bool UdpSocket::matchesServerTransaction(const AddressRecord& record, const stun::message& message,
                                         const address& source) const {
  const stun::message& sent = record.serverTransaction.message;
  if (message.method != sent.method) return false;
  if (std::memcmp(message.cookie_and_id, sent.cookie_and_id, sizeof sent.cookie_and_id) != 0) return false;
  // Only the server the request went to may answer it: a response forged
  // from elsewhere with a guessed or sniffed id is not taken.
  return sameEndpoint(source, serverTransactionDestination(record));
}

bool UdpSocket::matchesPermissionTransaction(const AddressRecord& record, const stun::message& message,
                                             const address& source) const {
  const stun::message& sent = record.permissionTransaction.message;
  if (message.method != sent.method) return false;
  if (std::memcmp(message.cookie_and_id, sent.cookie_and_id, sizeof sent.cookie_and_id) != 0) return false;
  return sameEndpoint(source, serverAddressFor(record));
}

bool UdpSocket::decodeMappedAddress(const stun::message& message, address& out) {
  const orv::array_const_ref<u8> area = message.attributes.ref();
  for (const u16 type : {stun::attribute_type::xor_mapped_address, stun::attribute_type::xor_mapped_address_obsolete}) {
    const stun::attribute_ref found = stun::find_attribute(area, type);
    if (found.offset >= static_cast<u32>(area.size())) continue;
    address value;
    if (!stun::parse_address_attribute(value, area, found.offset + 4, found.length)) continue;
    stun::xor_mapped_address(value, message.cookie_and_id);
    out = value;
    return true;
  }
  const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::mapped_address);
  if (found.offset >= static_cast<u32>(area.size())) return false;
  address value;
  if (!stun::parse_address_attribute(value, area, found.offset + 4, found.length)) return false;
  out = value;
  return true;
}

void UdpSocket::processServerResponse(AddressRecord& record, const PacketBuffer& packet, const stun::message& message) {
  switch (record.phase) {
    case QueryingMappedAddress: {
      address mapped;
      if (message.type_class == stun::message_class::success && decodeMappedAddress(message, mapped) &&
          !isEmptyAddress(mapped) && mapped.port != 0) {
        record.mappedAddress[0] = mapped;
        if (isNatDetected(record) && m_settings && !m_settings->ignoreSymmetricNat) {
          const orv::array_const_ref<u8> area = message.attributes.ref();
          const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::changed_address);
          address changed;
          if (found.offset < static_cast<u32>(area.size()) &&
              stun::parse_address_attribute(changed, area, found.offset + 4, found.length) && !isEmptyAddress(changed) &&
              changed.port != 0 && !sameEndpoint(changed, serverAddressFor(record))) {
            record.changedServerAddress = changed;
          }
        }
      }
      advanceState(record, false);
      break;
    }
    case QueryingChangedAddress: {
      address mapped;
      if (message.type_class == stun::message_class::success && decodeMappedAddress(message, mapped) &&
          !isEmptyAddress(mapped) && mapped.port != 0) {
        record.mappedAddress[1] = mapped;
      }
      advanceState(record, false);
      break;
    }
    case AllocatingRelayedAddress:
      processAllocateResponse(record, packet, message);
      break;
    case Finished:
      processRefreshResponse(record, packet, message);
      break;
    default:
      break;
  }
}

bool UdpSocket::sendThroughBackend(const address& local, const address& remote, const u8* data, i32 size) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_backend) return false;
  u32 backend = 0;
  m_backend->udpSocketState(backend);
  if (backend != Bridge::IUdpSocket::Started) return false;
  m_backend->outgoingUdpDataSinkWrite(local, remote, data, size);
  return true;
}

void UdpSocket::serverTransactionTick(AddressRecord& record, u32 elapsed) {
  Transaction& transaction = record.serverTransaction;
  const i32 e = static_cast<i32>(elapsed);
  if (record.phase == Finished && transaction.refreshPeriod >= 1 && transaction.refreshCountdown > 0) {
    transaction.refreshCountdown -= std::min(transaction.refreshCountdown, e);
    if (transaction.refreshCountdown == 0) refreshCycleStep(record);
  }
  const bool active = (record.phase >= QueryingMappedAddress && record.phase <= AllocatingRelayedAddress) ||
                      (record.phase == Finished && transaction.refreshPeriod >= 1 && transaction.refreshCountdown == 0);
  transaction.countdown -= std::min(std::max(transaction.countdown, 0), e);
  if (!active || transaction.countdown > 0) return;

  const address destination = serverTransactionDestination(record);
  if (transaction.transmissionsLeft <= 0) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kTick);
      log.append_message("\nSTUN request timed out.");
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", destination);
      log.set_attribute("STUN Message", stun::to_string(transaction.message));
    }
    if (record.phase == Finished) {
      transaction.refreshCountdown = transaction.refreshPeriod;
    } else {
      advanceState(record, true);
    }
    return;
  }
  const bool started = backendState() == Bridge::IUdpSocket::Started;
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message(kTick);
    log.append_message(started ? "\nSending STUN packet." : "\nFailed to send STUN packet due to a socket error.");
    orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
    orv::incident::set_address_attribute(log, "Remote Address", destination);
    log.set_attribute("STUN Message", stun::to_string(transaction.message));
  }
  if (started) {
    sendThroughBackend(record.localAddress, destination, transaction.encoded.data(), transaction.encoded.size());
  }
  transaction.transmissionsLeft -= 1;
  transaction.countdown = transaction.currentInterval;
  transaction.currentInterval =
      std::min(transaction.currentInterval * 2, static_cast<i32>(transaction.maximumInterval));
}

// ---------------------------------------------------------------------------
// Start

void UdpSocket::start(const address& local, const address& remote) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::start");
    orv::incident::set_address_attribute(log, "Local Address", local);
    orv::incident::set_address_attribute(log, "Remote Address", remote);
  }
  if (state() == State::Ready) {
    setState(State::Started);
    update(local, remote);
    const u32 backend = backendState();
    if (backend == Bridge::IUdpSocket::Ready) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_backend) {
          m_backend->cancelNotifications();
          m_backend->udpSocketStart();
        }
      }
      backendStateChanged();
    } else if (backend != Bridge::IUdpSocket::Started) {
      setState(State::Error);
    }
  } else {
    setState(State::Error);
  }
  if (state() == State::Started) sendPrimingPackets();
}

}  // namespace Rtp::Private
