/*
 * Builds the session's network factory over a low-latency socket layer that the factory owns, and
 * implements the pcap writer. With a capture, a tap sits between each media socket and its
 * backend: outgoing datagrams are recorded and then sent, incoming ones reach the tap as the
 * backend's sink, are recorded and go on to the socket. The writer gets payloads and addresses
 * only, so it builds the IP and UDP headers itself. The capture is borrowed by raw pointer and
 * must outlive the factory and its sockets.
 */
#include "harness_network.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_SessionNetworkFactory.h"
#include "Rtp_UdpSocketLowLatencyBackend.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"

namespace harness {

namespace {

using orv::u16;
using orv::u32;
using orv::u8;

// Writing byte by byte keeps the file independent of the host's byte order. The magic 0xa1b2c3d4
// goes out as d4 c3 b2 a1, which tells a pcap reader that the headers are little-endian.
void putLe32(std::FILE* file, u32 v) {
  const u8 bytes[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
  std::fwrite(bytes, 1, 4, file);
}

// The ones' complement sum of big-endian 16-bit words (RFC 1071).
u32 sumWords(const u8* data, orv::i32 length, u32 sum) {
  // The sum stays unfolded so that calls can be chained over separate pieces. An odd piece is
  // padded with a zero byte, so only the last piece of a chain may be odd. With 65000 payload
  // bytes at most, 32500 words of up to 0xFFFF still fit in 32 bits.
  for (orv::i32 i = 0; i + 1 < length; i += 2) sum += static_cast<u32>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<u32>(data[length - 1] << 8);
  return sum;
}

// One round of adding the carries back can leave another carry, hence the loop: 0x2FFFE gives
// 0xFFFE + 2 = 0x10000, then 1, and the complement is 0xFFFE.
u16 foldSum(u32 sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

bool isIpv6(const orv::network::address& a) { return a.ipv4 == 0 && a.has_ipv6(); }

// Wraps the low-latency backend of one media socket: what it sends and
// what reaches the socket pass through the capture.
class TappedBackend final : public Rtp::Bridge::IUdpSocket, public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  TappedBackend(orv::network::low_latency::communicator& layer, const Rtp::Private::UdpSocketContext::BackendRequest& request,
                HarnessCapture& capture)
      : m_sink(request.sink), m_capture(capture) {
    // The inner backend gets this object as its sink instead of request.sink. m_sink and m_capture
    // are already set here, so a datagram that arrives early finds both.
    m_inner = std::make_unique<Rtp::Private::UdpSocket::LowLatencyBackend>(
        nullptr, layer, request.socketKind, *request.interfaces, request.port, *this, *request.errorCode,
        *request.logTag);
  }
  void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, orv::i32 length) override {
    // The remote end is the source of an incoming datagram, so it goes first; the outgoing
    // direction passes the addresses the other way round.
    m_capture.add(remote, local, data, length);
    m_sink->incomingUdpDataSinkWrite(local, remote, data, length);
  }
  void outgoingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, orv::i32 size) override {
    m_capture.add(local, remote, data, size);
    m_inner->outgoingUdpDataSinkWrite(local, remote, data, size);
  }
  void udpSocketState(u32& state) override { m_inner->udpSocketState(state); }
  void setCallback(orv::auto_ptr<orv::message>&& changed) override { m_inner->setCallback(std::move(changed)); }
  void cancelNotifications() override { m_inner->cancelNotifications(); }
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override {
    m_inner->udpSocketEndpoints(out);
  }
  void udpSocketStart() override { m_inner->udpSocketStart(); }

 private:
  Rtp::Bridge::IIncomingUdpDataSink* m_sink;
  HarnessCapture& m_capture;
  std::unique_ptr<Rtp::Private::UdpSocket::LowLatencyBackend> m_inner;  // last: goes first
};

class HarnessNetworkFactory final : public Rtp::Private::SessionNetworkFactory {
 public:
  explicit HarnessNetworkFactory(const HarnessNetworkSetup& setup) {
    Rtp::Private::RtpNetworkFactory::Environment environment;
    if (setup.capture != nullptr) {
      HarnessCapture* capture = setup.capture;
      orv::network::low_latency::communicator* layer = &m_layer;
      // The lambda copies the two pointers because it is kept beyond this constructor. The layer
      // it points to is a member declared before m_inner, so it is still there while m_inner is
      // destroyed.
      environment.sockets.backendFactory = [layer, capture](const Rtp::Private::UdpSocketContext::BackendRequest& request) {
        return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new TappedBackend(*layer, request, *capture));
      };
    } else {
      environment.sockets.socketLayer = &m_layer;
    }
    environment.sockets.random = &m_random;
    // Sockets and factory draw from the same generator, so they must also be given the same lock.
    environment.sockets.randomLock = &m_randomLock;
    environment.srtp = setup.srtp;
    environment.zrtp = setup.zrtp;
    environment.random = &m_random;
    environment.randomLock = &m_randomLock;
    m_inner = std::make_unique<Rtp::Private::RtpNetworkFactory>(std::move(environment));
    // The process's retained-secret cache: the file cache of --zrtp-cache,
    // else one in memory.
    m_inner->setZrtpFactory(Rtp::Private::makeNetworkZrtpFactory());
  }

  std::unique_ptr<Rtp::Private::SessionNetwork> create(const Rtp::Private::NetworkRequest& request) override {
    return m_inner->create(request);
  }

 private:
  // Before the factory: its networks' sockets use them until they go.
  orv::network::low_latency::platform::communicator m_layer;
  // Two harnesses started in the same second would share a seed made from the time alone; the
  // multiplied process id sets them apart.
  orv::random::uniform::generator m_random{static_cast<u32>(::time(nullptr)) ^ static_cast<u32>(::getpid()) * 2654435761u};
  std::mutex m_randomLock;
  std::unique_ptr<Rtp::Private::RtpNetworkFactory> m_inner;
};

}  // namespace

// Writes the 24-byte pcap file header at once. It does not take m_lock, so it must return before a
// socket can call add().
bool HarnessCapture::open(const char* path) {
  m_file = std::fopen(path, "wb");
  if (m_file == nullptr) return false;
  putLe32(m_file, 0xa1b2c3d4);
  const u8 version[4] = {2, 0, 4, 0};
  std::fwrite(version, 1, 4, m_file);
  putLe32(m_file, 0);
  putLe32(m_file, 0);
  putLe32(m_file, 65535);
  putLe32(m_file, 101);
  return true;
}

HarnessCapture::~HarnessCapture() {
  if (m_file != nullptr) std::fclose(m_file);
}

void HarnessCapture::add(const orv::network::address& from, const orv::network::address& to, const u8* data,
                         orv::i32 length) {
  // The limit keeps the 16-bit length fields from overflowing: 65000 + 8 + 20 = 65028. An empty
  // payload is still recorded.
  if (length < 0 || length > 65000) return;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const bool v6 = isIpv6(from) || isIpv6(to);
  u8 header[48] = {};
  orv::i32 ipLength = 20;
  const u32 udpLength = 8 + static_cast<u32>(length);
  u32 pseudo = 17 + udpLength;  // protocol and UDP length of the pseudo-header
  if (v6) {
    ipLength = 40;
    header[0] = 0x60;
    header[4] = static_cast<u8>(udpLength >> 8);
    header[5] = static_cast<u8>(udpLength);
    header[6] = 17;
    header[7] = 64;
    for (int g = 0; g < 8; ++g) {
      header[8 + 2 * g] = static_cast<u8>(from.ipv6[g] >> 8);
      header[9 + 2 * g] = static_cast<u8>(from.ipv6[g]);
      header[24 + 2 * g] = static_cast<u8>(to.ipv6[g] >> 8);
      header[25 + 2 * g] = static_cast<u8>(to.ipv6[g]);
    }
    pseudo = sumWords(header + 8, 32, pseudo);
  } else {
    const u32 total = 20 + udpLength;
    header[0] = 0x45;
    header[2] = static_cast<u8>(total >> 8);
    header[3] = static_cast<u8>(total);
    header[6] = 0x40;
    header[8] = 64;
    header[9] = 17;
    for (int i = 0; i < 4; ++i) {
      header[12 + i] = static_cast<u8>(from.ipv4 >> (24 - 8 * i));
      header[16 + i] = static_cast<u8>(to.ipv4 >> (24 - 8 * i));
    }
    // The checksum field must still be zero while the header is summed; it is filled in just
    // below.
    const u16 check = foldSum(sumWords(header, 20, 0));
    header[10] = static_cast<u8>(check >> 8);
    header[11] = static_cast<u8>(check);
    pseudo = sumWords(header + 12, 8, pseudo);
  }
  u8* udp = header + ipLength;
  udp[0] = static_cast<u8>(from.port >> 8);
  udp[1] = static_cast<u8>(from.port);
  udp[2] = static_cast<u8>(to.port >> 8);
  udp[3] = static_cast<u8>(to.port);
  udp[4] = static_cast<u8>(udpLength >> 8);
  udp[5] = static_cast<u8>(udpLength);
  // The payload is summed last because it is the one piece whose length can be odd.
  u16 check = foldSum(sumWords(data, length, sumWords(udp, 8, pseudo)));
  if (check == 0) check = 0xFFFF;  // 0 would mean "no checksum"
  udp[6] = static_cast<u8>(check >> 8);
  udp[7] = static_cast<u8>(check);
  const u32 captured = static_cast<u32>(ipLength) + udpLength;

  // The headers are built on the stack without the lock. The record header and both writes below
  // must stay under it together, or records from two threads would mix and the file would become
  // unreadable from there on.
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file == nullptr) return;
  putLe32(m_file, static_cast<u32>(now.tv_sec));
  putLe32(m_file, static_cast<u32>(now.tv_usec));
  putLe32(m_file, captured);
  putLe32(m_file, captured);
  std::fwrite(header, 1, static_cast<size_t>(ipLength) + 8, m_file);
  std::fwrite(data, 1, static_cast<size_t>(length), m_file);
}

void HarnessCapture::flush() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file != nullptr) std::fflush(m_file);
}

std::shared_ptr<Rtp::Private::SessionNetworkFactory> makeHarnessNetworks(const HarnessNetworkSetup& setup) {
  return std::make_shared<HarnessNetworkFactory>(setup);
}

}  // namespace harness
