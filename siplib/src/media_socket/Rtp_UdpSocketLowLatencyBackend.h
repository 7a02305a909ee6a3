// Rtp_UdpSocketLowLatencyBackend.h: the Linux backend of a media UDP
// socket: one low-latency datagram socket (orv_net_low_latency_socket.h) per
// given local interface, all on the same port, in the socket group of the
// socket kind ("Rtp-Audio", "Rtp-Video", "Rtp-Other"; one epoll thread per
// group). Received datagrams are read one per readiness report on the
// group's thread and handed to the sink there; the read is re-armed at once.
//
// Recovery: a socket that fails to read or write, or (audio and video RTP
// only) that goes silent for 2 s after at least 20 s of receiving while we
// still send, is closed and re-created on the same address and port, tried
// again every 300 ms until it binds (another process may hold the port for a
// while). Datagrams offered meanwhile are dropped ("Didn't send").
//
// States: 0 during construction; 1 (some socket bound) or 3 (none, final);
// udpSocketStart moves 1 to 2. Socket failures never change the state.
// Owns: its sockets and the state message; the part shared with the
//   sockets' callbacks and posted recovery requests (SharedWithSocket) lives
//   until the last of them lets go, and finds the backend gone after
//   destruction.
// Thread: the read path (socketFlagsChanged) on the group's thread; writes
//   on the caller's sending thread; everything else on the message loop.
//   Lock order: record lock -> m_sharedLock -> SharedWithSocket::lock ->
//   record lock / loss lock (read path).
// Errors: none thrown past construction; `errorCode` 2 when no socket bound
//   and some bind found the port in use, 1 when none bound for other reasons.
#pragma once

#include <mutex>

#include "Rtp_UdpSocket.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_low_latency_socket.h"

namespace Rtp::Private {

class UdpSocket::LowLatencyBackend final : public Bridge::IUdpSocket {
 public:
  struct SocketRecord;
  struct SharedWithSocket;

  // "Other", "Audio RTP", "Audio RTCP", "Video RTP", "Video RTCP"; "!!!".
  static orv::string_const_ref kindText(u32 kind) noexcept;
  // "Rtp-Other", "Rtp-Audio", "Rtp-Video".
  static orv::string_const_ref groupName(u32 kind) noexcept;
  static u32 trafficClass(u32 kind) noexcept;

  // `owner` is not used. Binds one socket per interface on `port`;
  // `errorCode` becomes 2 (port in use) or 1 (state 3) when none could be
  // bound, else 0.
  LowLatencyBackend(UdpSocketContext* owner, orv::network::low_latency::communicator& socketLayer, u32 kind,
                    const orv::array<orv::network::interface_info>& interfaces, u16 port,
                    Bridge::IIncomingUdpDataSink& sink, u32& errorCode, orv::string_const_ref ownerLogTag);
  ~LowLatencyBackend() override;

  void outgoingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, i32 size) override;
  void udpSocketState(u32& state) override;
  void setCallback(orv::auto_ptr<orv::message>&& changed) override;
  void cancelNotifications() override;
  void udpSocketEndpoints(orv::array<Bridge::UdpSocketEndpoint>& out) override;
  void udpSocketStart() override;

  // Re-creates the sockets that are missing (message loop).
  void attemptSocketRecovery();
  // The body of every flags-changed callback: reads one datagram.
  static void socketFlagsChanged(const orv::shared_ptr<SharedWithSocket>& shared, i32 index);

 private:
  orv::network::low_latency::datagram_socket createSocket(const SocketRecord& record);
  static bool isAddressInUse(orv::network::low_latency::datagram_socket& socket);
  void installCallback(orv::network::low_latency::datagram_socket& socket, i32 index, u32& flags);
  // Asks the message loop to recover in 300 ms; `failed` (may be empty) is
  // closed there.
  static void postRecoveryRequest(const orv::shared_ptr<SharedWithSocket>& shared,
                                  orv::network::low_latency::datagram_socket&& failed);
  void prepareRecoveryMessage();

  orv::network::low_latency::communicator* m_socketLayer;
  std::mutex m_stateLock;
  u32 m_state = 0;  // guarded by m_stateLock
  orv::notifier m_stateNotifier;
  orv::array<orv::auto_ptr<SocketRecord>> m_records;
  std::mutex m_sharedLock;  // guards m_shared
  orv::shared_ptr<SharedWithSocket> m_shared;
  orv::notifier m_recoveryNotifier;
  orv::string m_groupName;
  orv::network::low_latency::datagram_options m_options;
};

}  // namespace Rtp::Private
