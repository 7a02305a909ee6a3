// The low-latency backend of a media socket: binding per interface, the
// read path on the socket group's thread, the send path and socket recovery.
#include "Rtp_UdpSocketLowLatencyBackend.h"

#include <atomic>
#include <memory>

#include "Rtp_InterfaceScope.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_memory.h"
#include "orv_message_loop.h"
#include "orv_net_stun.h"
#include "orv_time.h"

namespace Rtp::Private {

namespace low_latency = orv::network::low_latency;
using orv::network::address;

namespace {

constexpr u32 kRecoveryDelayMs = 300;
constexpr i32 kReadBufferSize = 2048;
// Sudden loss: silent this long after receiving at least that long.
constexpr orv::i64 kSilenceMs = 2000;
constexpr orv::i64 kReceivingMs = 20000;

bool isLoggedCount(orv::u64 count) noexcept { return count <= 100 || count % 100 == 0; }

bool isRtpKind(u32 kind) noexcept { return kind == 1 || kind == 3; }

// Datagram bytes for the log: whole STUN messages, but only the 12-byte
// header of anything else (RTP and RTCP payloads stay out of the log).
orv::string dumpText(const u8* data, i32 size) {
  const i32 shown = orv::network::stun::is_message(data, size) ? size : (size < 12 ? size : 12);
  return orv::format("%{encode:HEX}", orv::array_const_ref<u8>(data, shown));
}

}  // namespace

struct UdpSocket::LowLatencyBackend::SocketRecord {
  orv::string interfaceName;
  orv::string interfaceLabel;
  address localAddress;
  orv::i32 prefixLength = 0;
  u32 interfaceType = 0;
  u32 secondType = 0;
  u32 flags = 0;
  std::mutex lock;  // guards socket
  low_latency::datagram_socket socket;
};

struct UdpSocket::LowLatencyBackend::SharedWithSocket {
  std::mutex lock;  // held by the whole read path; guards sink, records, backend, receivedCount
  Bridge::IIncomingUdpDataSink* sink = nullptr;
  orv::array<orv::auto_ptr<SocketRecord>>* records = nullptr;
  LowLatencyBackend* backend = nullptr;
  orv::shared_ptr<orv::message::dispatcher::multi_thread_context> loopContext;
  orv::string logTag;
  u32 kind = 0;
  orv::u64 receivedCount = 0;
  std::atomic<orv::u64> sentCount{0};
  std::mutex lossLock;  // guards the three fields below
  u32 lossWatch = 0;    // 0 nothing received, 1 receiving, 2 and 3 loss detected
  orv::i64 lastReceive = 0;
  orv::i64 firstReceive = 0;
};

orv::string_const_ref UdpSocket::LowLatencyBackend::kindText(u32 kind) noexcept {
  static constexpr const char* kTexts[] = {"Other", "Audio RTP", "Audio RTCP", "Video RTP", "Video RTCP"};
  return kind < 5 ? orv::string_const_ref(kTexts[kind]) : orv::string_const_ref("!!!");
}

orv::string_const_ref UdpSocket::LowLatencyBackend::groupName(u32 kind) noexcept {
  if (kind == 1 || kind == 2) return "Rtp-Audio";
  if (kind == 3 || kind == 4) return "Rtp-Video";
  return "Rtp-Other";
}

u32 UdpSocket::LowLatencyBackend::trafficClass(u32 kind) noexcept {
  static constexpr u32 kClasses[] = {10, 8, 5, 9, 6};
  return kind < 5 ? kClasses[kind] : 10;
}

// ---------------------------------------------------------------------------
// Construction and destruction

UdpSocket::LowLatencyBackend::LowLatencyBackend(UdpSocketContext* owner, low_latency::communicator& socketLayer,
                                                u32 kind, const orv::array<orv::network::interface_info>& interfaces,
                                                u16 port, Bridge::IIncomingUdpDataSink& sink, u32& errorCode,
                                                orv::string_const_ref ownerLogTag)
    : m_socketLayer(&socketLayer) {
  (void)owner;
  m_shared = orv::make_shared<SharedWithSocket>();
  m_shared->sink = &sink;
  m_shared->records = &m_records;
  m_shared->backend = this;
  m_shared->loopContext = orv::message_loop::multi_thread_context();
  m_shared->logTag =
      orv::format("%{}LowLatencyBackend[%{X}]", ownerLogTag, static_cast<orv::u64>(reinterpret_cast<std::uintptr_t>(this)));
  m_shared->kind = kind;

  m_groupName = orv::string(groupName(kind));
  m_options.traffic_class = trafficClass(kind);
  m_options.protocol = low_latency::datagram_udp;
  // A failed read or write fails the socket: it is then re-created.
  m_options.fail_on_error = true;

  bool portInUse = false;
  for (const orv::network::interface_info& info : interfaces) {
    orv::auto_ptr<SocketRecord> record = orv::make_auto<SocketRecord>();
    record->interfaceName = info.name;
    record->interfaceLabel = info.format_brief();
    record->localAddress = info.address;
    record->localAddress.port = port;
    record->prefixLength = info.prefix_length;
    record->interfaceType = static_cast<u32>(info.kind);
    record->secondType = static_cast<u32>(info.underlying_kind);
    record->flags = info.flags;
    low_latency::datagram_socket socket = createSocket(*record);
    if (!socket || (socket.flags() & low_latency::socket_flag::error) != 0) {
      portInUse = portInUse || isAddressInUse(socket);
      continue;
    }
    record->socket = std::move(socket);
    m_records.push_back(std::move(record));
  }
  if (m_records.empty()) {
    m_state = Failed;
    // 2 lets the network draw another port pair; 1 is any other failure.
    errorCode = portInUse ? 2 : 1;
    return;
  }
  prepareRecoveryMessage();
  errorCode = 0;
  m_state = Ready;
}

UdpSocket::LowLatencyBackend::~LowLatencyBackend() {
  orv::shared_ptr<SharedWithSocket> shared;
  {
    std::lock_guard<std::mutex> hold(m_sharedLock);
    shared = m_shared;
  }
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->sink = nullptr;
    shared->records = nullptr;
    shared->backend = nullptr;
  }
  shared = {};
  m_recoveryNotifier.cancel();
  // Closing a socket waits for its running callback, which now finds the
  // sink gone.
  m_records.clear();
  m_stateNotifier.cancel();
}

bool UdpSocket::LowLatencyBackend::isAddressInUse(low_latency::datagram_socket& socket) {
  if (!socket) return false;
  orv::error_stack failures;
  socket.errors(failures);
  for (const orv::error_stack::entry& entry : failures.entries())
    if (entry.domain == &orv::network::socket_error::domain() && entry.code == orv::network::socket_error::address_in_use)
      return true;
  return false;
}

low_latency::datagram_socket UdpSocket::LowLatencyBackend::createSocket(const SocketRecord& record) {
  low_latency::datagram_options options = m_options;
  if (orv::network::is_link_local_ipv6(record.localAddress.ipv6)) options.scope_id = interfaceScopeId(record.interfaceName);
  return m_socketLayer->listen_datagram(orv::optional<address>(record.localAddress), options, m_groupName);
}

void UdpSocket::LowLatencyBackend::installCallback(low_latency::datagram_socket& socket, i32 index, u32& flags) {
  orv::shared_ptr<SharedWithSocket> shared;
  {
    std::lock_guard<std::mutex> hold(m_sharedLock);
    shared = m_shared;
  }
  flags = socket.flags(low_latency::flags_callback(
      [shared, index](const low_latency::flags_changed_parameters&) { socketFlagsChanged(shared, index); }));
}

void UdpSocket::LowLatencyBackend::prepareRecoveryMessage() {
  m_recoveryNotifier.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &LowLatencyBackend::attemptSocketRecovery)));
}

// ---------------------------------------------------------------------------
// The interface operations

void UdpSocket::LowLatencyBackend::udpSocketState(u32& state) {
  std::lock_guard<std::mutex> hold(m_stateLock);
  state = m_state;
}

void UdpSocket::LowLatencyBackend::setCallback(orv::auto_ptr<orv::message>&& changed) {
  m_stateNotifier.set_pending(std::move(changed));
}

void UdpSocket::LowLatencyBackend::cancelNotifications() { m_stateNotifier.cancel(); }

void UdpSocket::LowLatencyBackend::udpSocketEndpoints(orv::array<Bridge::UdpSocketEndpoint>& out) {
  out.clear();
  for (const orv::auto_ptr<SocketRecord>& record : m_records) {
    Bridge::UdpSocketEndpoint endpoint;
    endpoint.networkType = record->interfaceType == static_cast<u32>(orv::network::interface_kind::cellular) ? 1 : 0;
    endpoint.localAddress = record->localAddress;
    endpoint.interfaceName = record->interfaceName;
    endpoint.interfaceLabel = record->interfaceLabel;
    out.push_back(std::move(endpoint));
  }
}

void UdpSocket::LowLatencyBackend::udpSocketStart() {
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_state != Ready) return;
    m_state = Started;
  }
  m_stateNotifier.post();
  for (i32 i = 0; i < m_records.size(); ++i) {
    SocketRecord& record = *m_records[i];
    std::lock_guard<std::mutex> hold(record.lock);
    if (!record.socket) continue;
    u32 flags = 0;
    installCallback(record.socket, i, flags);
    record.socket.request_flags(low_latency::socket_flag::read_would_block);
  }
}

// ---------------------------------------------------------------------------
// Reading (the socket group's thread)

void UdpSocket::LowLatencyBackend::socketFlagsChanged(const orv::shared_ptr<SharedWithSocket>& shared, i32 index) {
  std::lock_guard<std::mutex> hold(shared->lock);
  if (shared->sink == nullptr || shared->records == nullptr) return;
  SocketRecord& record = *(*shared->records)[index];
  u8 buffer[kReadBufferSize];
  low_latency::io_result result;
  address sender;
  bool hasSender = false;
  u32 flags = 0;
  {
    std::lock_guard<std::mutex> recordHold(record.lock);
    if (!record.socket) return;
    result = record.socket.read(orv::array_ref<u8>(buffer, kReadBufferSize), &sender);
    hasSender = result.code == low_latency::datagram_read_error::no_error;
    record.socket.request_flags(low_latency::socket_flag::read_would_block);
    flags = record.socket.flags();
  }
  const bool failed = (flags & low_latency::socket_flag::error) != 0 ||
                      result.code == low_latency::datagram_read_error::general ||
                      result.code > low_latency::datagram_read_error::message_too_long;
  if (failed) {
    if (auto log = orv::incident::debug(ORV_HERE, shared->logTag)) {
      log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::socketFlagsChanged\n%{} socket read error.",
                                     kindText(shared->kind)));
      log.set_attribute("Socket Flags", low_latency::socket_flags_text(flags));
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      if (hasSender) orv::incident::set_address_attribute(log, "Remote Address", sender);
      log.set_attribute("Read Result", low_latency::datagram_read_error_name(result.code));
    }
    low_latency::datagram_socket closed;
    {
      std::lock_guard<std::mutex> recordHold(record.lock);
      closed = std::move(record.socket);
    }
    closed = {};  // from inside its own callback: closes at once
    postRecoveryRequest(shared, {});
  }
  if (result.count > 0) {
    const i32 size = static_cast<i32>(result.count);
    const orv::u64 count = ++shared->receivedCount;
    if (isLoggedCount(count)) {
      if (auto log = orv::incident::debug(ORV_HERE, shared->logTag)) {
        log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::socketFlagsChanged\nReceived %{} packet #%{}",
                                       kindText(shared->kind), count));
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        orv::incident::set_address_attribute(log, "Remote Address", sender);
        log.set_int_attribute("Packet Size", size);
        log.set_attribute("Data", dumpText(buffer, size));
      }
    }
    if (isRtpKind(shared->kind)) {
      const orv::i64 now = UdpSocket::monotonicMs();
      std::lock_guard<std::mutex> lossHold(shared->lossLock);
      if (shared->lossWatch == 0) {
        shared->lossWatch = 1;
        shared->firstReceive = now;
        shared->lastReceive = now;
      } else if (shared->lossWatch == 1) {
        shared->lastReceive = now;
      }
    }
    shared->sink->incomingUdpDataSinkWrite(record.localAddress, sender, buffer, size);
  }
  orv::hidden::wipe(buffer, sizeof buffer);
}

void UdpSocket::LowLatencyBackend::postRecoveryRequest(const orv::shared_ptr<SharedWithSocket>& shared,
                                                       low_latency::datagram_socket&& failed) {
  struct Request {
    orv::shared_ptr<SharedWithSocket> shared;
    low_latency::datagram_socket failed;
  };
  std::shared_ptr<Request> request = std::make_shared<Request>(Request{shared, std::move(failed)});
  if (!shared->loopContext) return;
  shared->loopContext->post(orv::make_fun_message(ORV_HERE, orv::callback<void()>([request]() {
    // On the loop, where the backend reference is read and cleared. The
    // failed socket closes here too: closing waits for a read callback that
    // may be running, and the sending thread that found the failure may
    // hold the media socket's lock, which that callback needs.
    request->failed = {};
    LowLatencyBackend* backend = request->shared->backend;
    if (backend != nullptr) backend->m_recoveryNotifier.post_pending_after(kRecoveryDelayMs);
  })));
}

// ---------------------------------------------------------------------------
// Sending (the caller's thread)

void UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite(const address& local, const address& remote,
                                                            const u8* data, i32 size) {
  SocketRecord* record = nullptr;
  for (orv::auto_ptr<SocketRecord>& each : m_records) {
    const address& bound = each->localAddress;
    if (bound.port != local.port) continue;
    if ((local.ipv4 != 0 && local.ipv4 == bound.ipv4) ||
        (!orv::network::is_unspecified_ipv6(local.ipv6) && orv::network::equal_ipv6(local.ipv6, bound.ipv6))) {
      record = each.get();
      break;
    }
  }
  if (record == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_state != Started) return;
  }
  orv::shared_ptr<SharedWithSocket> shared;
  {
    std::lock_guard<std::mutex> hold(m_sharedLock);
    shared = m_shared;
  }
  bool recovering = true;
  u32 code = 0;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    if (record->socket) {
      recovering = false;
      code = record->socket.write(orv::array_const_ref<u8>(data, size), &remote).code;
    }
  }
  const orv::u64 count = ++shared->sentCount;
  if (isLoggedCount(count)) {
    if (auto log = orv::incident::debug(ORV_HERE, shared->logTag)) {
      log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n%{} %{} packet #%{}",
                                     recovering ? "Didn't send" : "Sent", kindText(shared->kind), count));
      if (recovering) log.set_attribute("Reason", "Still recovering from earlier socket failure.");
      orv::incident::set_address_attribute(log, "Local Address", local);
      orv::incident::set_address_attribute(log, "Remote Address", remote);
      log.set_int_attribute("Packet Size", size);
      log.set_attribute("Data", dumpText(data, size));
    }
  }
  if (recovering) return;

  bool replace = false;
  if (code == low_latency::datagram_write_error::general || code > low_latency::datagram_write_error::message_too_long) {
    if (auto log = orv::incident::debug(ORV_HERE, shared->logTag)) {
      log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n%{} socket write error.",
                                     kindText(shared->kind)));
      orv::incident::set_address_attribute(log, "Local Address", local);
      orv::incident::set_address_attribute(log, "Remote Address", remote);
      log.set_attribute("Write Result", low_latency::datagram_write_error_name(code));
    }
    replace = true;
  } else if (isRtpKind(shared->kind)) {
    const orv::i64 now = UdpSocket::monotonicMs();
    bool fired = false;
    {
      std::lock_guard<std::mutex> hold(shared->lossLock);
      if ((shared->lossWatch == 1 && now - shared->lastReceive >= kSilenceMs &&
           now - shared->firstReceive >= kReceivingMs) ||
          shared->lossWatch == 2) {
        shared->lossWatch = 3;
        fired = true;
      }
    }
    if (fired) {
      if (auto log = orv::incident::debug(ORV_HERE, shared->logTag)) {
        log.append_message(orv::format(
            "Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n%{} socket; detected sudden incoming packet loss.",
            kindText(shared->kind)));
        orv::incident::set_address_attribute(log, "Local Address", local);
        orv::incident::set_address_attribute(log, "Remote Address", remote);
      }
      replace = true;
    }
  }
  if (!replace) return;
  low_latency::datagram_socket failed;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    failed = std::move(record->socket);
  }
  postRecoveryRequest(shared, std::move(failed));
}

// ---------------------------------------------------------------------------
// Recovery (message loop)

void UdpSocket::LowLatencyBackend::attemptSocketRecovery() {
  prepareRecoveryMessage();
  i32 attempted = 0;
  i32 recovered = 0;
  for (i32 i = 0; i < m_records.size(); ++i) {
    SocketRecord& record = *m_records[i];
    {
      std::lock_guard<std::mutex> hold(record.lock);
      if (record.socket) continue;
    }
    ++attempted;
    low_latency::datagram_socket socket = createSocket(record);
    u32 flags = 0;
    if (socket) installCallback(socket, i, flags);
    if (socket && (flags & low_latency::socket_flag::error) == 0) {
      if (auto log = orv::incident::debug(ORV_HERE, m_shared->logTag)) {
        log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::attemptSocketRecovery\nAttempting %{} socket recovery.",
                                       kindText(m_shared->kind)));
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      }
      ++recovered;
      std::lock_guard<std::mutex> hold(record.lock);
      record.socket = std::move(socket);
      record.socket.request_flags(low_latency::socket_flag::read_would_block);
    } else {
      if (auto log = orv::incident::debug(ORV_HERE, m_shared->logTag)) {
        log.append_message(orv::format("Rtp::Private::UdpSocket::LowLatencyBackend::attemptSocketRecovery\n%{} socket recovery attempt failed.",
                                       kindText(m_shared->kind)));
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        if (socket) log.set_attribute("Socket Flags", low_latency::socket_flags_text(flags));
      }
    }
  }
  if (recovered < attempted) m_recoveryNotifier.post_pending_after(kRecoveryDelayMs);
}

}  // namespace Rtp::Private
