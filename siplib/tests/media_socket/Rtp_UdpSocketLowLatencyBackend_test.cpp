// The low-latency backend on the loopback interface with real sockets and
// the socket group's thread: binding on every usable address, delivery on
// the group's thread, sending, an ICMP refusal that is no failure, socket
// recovery after an injected write error while another socket holds the
// port, and the sudden-loss watch in virtual time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_UdpSocketLowLatencyBackend.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_ports.h"

namespace {

namespace low_latency = orv::network::low_latency;
using orv::network::address;
using Backend = Rtp::Private::UdpSocket::LowLatencyBackend;

// Records deliveries from the group's thread; the test waits for them.
class BackendSinkRecorder final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address& local, const address& remote, const orv::u8* data,
                                orv::i32 length) override {
    std::lock_guard<std::mutex> hold(lock);
    locals.push_back(local);
    remotes.push_back(remote);
    payloads.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    arrived.notify_all();
  }
  // Waits (bounded) until `count` datagrams arrived.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, std::chrono::seconds(5), [&] { return payloads.size() >= count; });
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<address> locals;
  std::vector<address> remotes;
  std::vector<std::string> payloads;
};

// A plain UDP socket on 127.0.0.1 standing for the peer.
class BackendPeer {
 public:
  explicit BackendPeer(orv::u16 port = 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    this->port = ntohs(local.sin_port);
    timeval wait{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~BackendPeer() { ::close(m_fd); }
  void sendTo(orv::u16 toPort, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string receive() {
    char buffer[2048];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  address where() const {
    address value;
    value.ipv4 = 0x7F000001;
    value.port = port;
    return value;
  }
  orv::u16 port = 0;
  bool bound = false;

 private:
  int m_fd = -1;
};

// A socket layer whose sockets fail the next writes when told to.
class BackendFaultyLayer final : public low_latency::communicator {
 public:
  std::atomic<int> failingWrites{0};

  low_latency::stream_socket connect_stream(const orv::optional<address>& local, const orv::optional<address>& remote,
                                            const low_latency::stream_options& options,
                                            orv::string_const_ref group) override {
    return m_real.connect_stream(local, remote, options, group);
  }
  low_latency::stream_socket::listener listen_stream(const orv::optional<address>& local,
                                                     const low_latency::stream_options& options,
                                                     orv::string_const_ref group) override {
    return m_real.listen_stream(local, options, group);
  }
  low_latency::datagram_socket connect_datagram(const orv::optional<address>& local,
                                                const orv::optional<address>& remote,
                                                const low_latency::datagram_options& options,
                                                orv::string_const_ref group) override {
    return m_real.connect_datagram(local, remote, options, group);
  }
  low_latency::datagram_socket listen_datagram(const orv::optional<address>& local,
                                               const low_latency::datagram_options& options,
                                               orv::string_const_ref group) override {
    lastOptions = options;
    lastGroup = std::string(group.data(), static_cast<std::size_t>(group.size()));
    low_latency::datagram_socket inner = m_real.listen_datagram(local, options, group);
    if (!inner) return inner;
    return low_latency::datagram_socket(orv::auto_ptr<low_latency::datagram_socket_concept>(new Faulty(std::move(inner), *this)));
  }
  void construct_object(low_latency::background_object::holder& object, orv::string_const_ref group) override {
    m_real.construct_object(object, group);
  }

  low_latency::datagram_options lastOptions;
  std::string lastGroup;

 private:
  class Faulty final : public low_latency::datagram_socket_concept {
   public:
    Faulty(low_latency::datagram_socket&& inner, BackendFaultyLayer& layer) : m_inner(std::move(inner)), m_layer(layer) {}
    orv::u32 flags() override { return m_inner.flags(); }
    low_latency::io_result read(orv::array_ref<orv::u8> buffer, address* sender) override {
      return m_inner.read(buffer, sender);
    }
    low_latency::io_result write(orv::array_const_ref<orv::u8> bytes, const address* destination) override {
      if (m_layer.failingWrites.load() > 0) {
        --m_layer.failingWrites;
        return low_latency::io_result{0, low_latency::datagram_write_error::host_unreachable};
      }
      return m_inner.write(bytes, destination);
    }
    orv::u32 flags(low_latency::flags_callback&& changed) override { return m_inner.flags(std::move(changed)); }
    void request_flags(orv::u32 bits) override { m_inner.request_flags(bits); }
    low_latency::endpoints endpoints() override { return m_inner.endpoints(); }
    void errors(orv::error_stack& out) override { m_inner.errors(out); }
    void fail(orv::error_stack&& failures) override { m_inner.fail(std::move(failures)); }
    void post_flags_changed() override { m_inner.post_flags_changed(); }
    void construct_object(low_latency::background_object::holder& object) override { m_inner.construct_object(object); }
    void add_traffic_counter(const orv::shared_ptr<low_latency::traffic_counter>& counter) override {
      m_inner.add_traffic_counter(counter);
    }
    void remove_traffic_counter(const orv::shared_ptr<low_latency::traffic_counter>& counter) override {
      m_inner.remove_traffic_counter(counter);
    }

   private:
    low_latency::datagram_socket m_inner;
    BackendFaultyLayer& m_layer;
  };

  low_latency::platform::communicator m_real;
};

orv::network::interface_info backendInterface(const char* ip, const char* name = "lo") {
  orv::network::interface_info info;
  info.name = orv::string(name);
  info.address = address::parse(orv::string(ip), 0);
  info.kind = orv::network::interface_kind::loopback;
  info.flags = orv::network::interface_flags::up | orv::network::interface_flags::loopback;
  return info;
}

address backendLocal(orv::u16 port) {
  address value;
  value.ipv4 = 0x7F000001;
  value.port = port;
  return value;
}

// The group's thread closes a dropped socket shortly after: waits (bounded)
// until the port can be bound again, and returns whether it could.
bool backendWaitForClose(orv::u16 port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    BackendPeer probe(port);
    if (probe.bound) return true;
    std::this_thread::yield();
  }
  return false;
}

struct BackendWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  BackendFaultyLayer layer;
  BackendSinkRecorder sink;
  orv::u32 errorCode = 7;
};

TEST(UdpSocketLowLatencyBackend, BindsEveryUsableLoopbackAddressAndCarriesDatagrams) {
  BackendWorld world;
  const orv::u16 port = orv::testing_support::unused_loopback_udp_port();
  orv::array<orv::network::interface_info> interfaces;
  interfaces.push_back(backendInterface("127.0.0.1"));
  interfaces.push_back(backendInterface("192.0.2.1", "eth9"));  // no such local address: not bound
  interfaces.push_back(backendInterface("::1"));
  orv::testing_support::incident_log log;
  Backend backend(nullptr, world.layer, 1, interfaces, port, world.sink, world.errorCode, "Test");
  EXPECT_EQ(world.errorCode, 0u);
  EXPECT_EQ(world.layer.lastGroup, "Rtp-Audio");
  EXPECT_EQ(world.layer.lastOptions.traffic_class, 8u);
  orv::u32 state = 0;
  backend.udpSocketState(state);
  EXPECT_EQ(state, 1u);
  orv::array<Rtp::Bridge::UdpSocketEndpoint> endpoints;
  backend.udpSocketEndpoints(endpoints);
  ASSERT_EQ(endpoints.size(), 2);
  EXPECT_EQ(endpoints[0].localAddress, backendLocal(port));
  EXPECT_EQ(endpoints[0].interfaceLabel, orv::string("lo [127.0.0.1]"));
  EXPECT_EQ(endpoints[1].localAddress.port, port);
  EXPECT_TRUE(endpoints[1].localAddress.has_ipv6());

  bool started = false;
  backend.setCallback(orv::make_fun_message(ORV_HERE, orv::callback<void()>([&started] { started = true; })));
  backend.udpSocketStart();
  world.clock.run_for(1);
  EXPECT_TRUE(started);
  backend.udpSocketState(state);
  EXPECT_EQ(state, 2u);

  BackendPeer peer;
  peer.sendTo(port, "hello");
  peer.sendTo(port, "again");
  ASSERT_TRUE(world.sink.waitFor(2));
  {
    std::lock_guard<std::mutex> hold(world.sink.lock);
    EXPECT_EQ(world.sink.payloads[0], "hello");
    EXPECT_EQ(world.sink.payloads[1], "again");
    EXPECT_EQ(world.sink.locals[0], backendLocal(port));
    EXPECT_EQ(world.sink.remotes[0], peer.where());
  }

  const std::string reply = "reply";
  backend.outgoingUdpDataSinkWrite(backendLocal(port), peer.where(), reinterpret_cast<const orv::u8*>(reply.data()), 5);
  EXPECT_EQ(peer.receive(), "reply");

  // An ICMP refusal from a closed port is no failure of the socket.
  const orv::u16 closed = orv::testing_support::unused_loopback_udp_port();
  address nobody = backendLocal(closed);
  for (int i = 0; i < 3; ++i) {
    backend.outgoingUdpDataSinkWrite(backendLocal(port), nobody, reinterpret_cast<const orv::u8*>(reply.data()), 5);
  }
  // From an address nothing is bound to: not sent, not logged.
  address elsewhere = backendLocal(port);
  elsewhere.ipv4 = 0x7F000002;
  backend.outgoingUdpDataSinkWrite(elsewhere, peer.where(), reinterpret_cast<const orv::u8*>(reply.data()), 5);
  peer.sendTo(port, "still");
  ASSERT_TRUE(world.sink.waitFor(3));
  log.deliver();
  EXPECT_TRUE(log.with_message("socket write error").empty());
  EXPECT_TRUE(log.with_message("socket read error").empty());
  EXPECT_EQ(log.with_message("Sent Audio RTP packet #").size(), 4u);
  // Media bytes stay out of the log: only the 12-byte header would show.
  for (const auto& entry : log.with_message("Received Audio RTP packet #")) {
    EXPECT_LE(orv::testing_support::incident_log::attribute(*entry, "Data").size(), 24u);
  }
}

TEST(UdpSocketLowLatencyBackend, NothingBoundWhenThePortIsTaken) {
  BackendWorld world;
  BackendPeer holder;
  orv::array<orv::network::interface_info> interfaces;
  interfaces.push_back(backendInterface("127.0.0.1"));
  Backend backend(nullptr, world.layer, 3, interfaces, holder.port, world.sink, world.errorCode, "Test");
  EXPECT_EQ(world.errorCode, 2u);  // the port is in use: the network draws another
  orv::u32 state = 0;
  backend.udpSocketState(state);
  EXPECT_EQ(state, 3u);
  EXPECT_EQ(world.layer.lastGroup, "Rtp-Video");
}

TEST(UdpSocketLowLatencyBackend, RecoversAfterAWriteErrorOnceThePortIsFree) {
  BackendWorld world;
  const orv::u16 port = orv::testing_support::unused_loopback_udp_port();
  orv::array<orv::network::interface_info> interfaces;
  interfaces.push_back(backendInterface("127.0.0.1"));
  Backend backend(nullptr, world.layer, 1, interfaces, port, world.sink, world.errorCode, "Test");
  backend.udpSocketStart();
  orv::testing_support::incident_log log;
  BackendPeer peer;
  const std::string media = "media";
  auto send = [&] {
    backend.outgoingUdpDataSinkWrite(backendLocal(port), peer.where(), reinterpret_cast<const orv::u8*>(media.data()),
                                     5);
  };

  world.layer.failingWrites = 1;
  send();  // fails: the socket is closed and its recovery requested
  send();  // dropped while recovering
  log.deliver();
  ASSERT_EQ(log.with_message("Audio RTP socket write error.").size(), 1u);
  const auto dropped = log.with_message("Didn't send Audio RTP packet #2");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(orv::testing_support::incident_log::attribute(*dropped[0], "Reason"),
            "Still recovering from earlier socket failure.");

  // Another socket takes the port meanwhile: the re-creation fails and is
  // tried again 300 ms later.
  {
    world.clock.run_for(0);  // the failed socket closes on the loop
    ASSERT_TRUE(backendWaitForClose(port));
    BackendPeer squatter(port);
    ASSERT_TRUE(squatter.bound);
    world.clock.run_for(299);
    log.deliver();
    EXPECT_TRUE(log.with_message("socket recovery attempt failed").empty());
    world.clock.run_for(1);
    log.deliver();
    EXPECT_EQ(log.with_message("Audio RTP socket recovery attempt failed.").size(), 1u);
  }
  world.clock.run_for(300);
  log.deliver();
  EXPECT_EQ(log.with_message("Attempting Audio RTP socket recovery.").size(), 1u);

  send();
  EXPECT_EQ(peer.receive(), "media");
  peer.sendTo(port, "back");
  ASSERT_TRUE(world.sink.waitFor(1));
}

// Audio and video RTP sockets that go silent for 2 s after 20 s of
// receiving are re-created at the next send, once per backend; RTCP
// sockets never are.
TEST(UdpSocketLowLatencyBackend, SuddenSilenceReplacesAnRtpSocketOnce) {
  struct Case {
    orv::u32 kind;
    bool replaced;
  };
  const Case cases[] = {{1, true}, {3, true}, {2, false}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    BackendWorld world;
    const orv::u16 port = orv::testing_support::unused_loopback_udp_port();
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(backendInterface("127.0.0.1"));
    Backend backend(nullptr, world.layer, c.kind, interfaces, port, world.sink, world.errorCode, "Test");
    backend.udpSocketStart();
    orv::testing_support::incident_log log;
    BackendPeer peer;
    const std::string media = "media";
    auto send = [&] {
      backend.outgoingUdpDataSinkWrite(backendLocal(port), peer.where(),
                                       reinterpret_cast<const orv::u8*>(media.data()), 5);
      (void)peer.receive();
    };
    std::size_t received = 0;
    auto receive = [&] {
      peer.sendTo(port, "in");
      ASSERT_TRUE(world.sink.waitFor(++received));
    };

    receive();
    world.clock.advance(10000);
    receive();
    world.clock.advance(5000);
    send();  // 15 s since the first datagram: too early
    world.clock.advance(5000);
    receive();
    world.clock.advance(1999);
    send();  // silent for 1999 ms only
    world.clock.advance(1);
    backend.outgoingUdpDataSinkWrite(backendLocal(port), peer.where(), reinterpret_cast<const orv::u8*>(media.data()), 5);
    (void)peer.receive();
    log.deliver();
    EXPECT_EQ(log.with_message("socket; detected sudden incoming packet loss.").size(), c.replaced ? 1u : 0u);
    world.clock.run_for(0);
    ASSERT_TRUE(!c.replaced || backendWaitForClose(port));
    world.clock.run_for(300);
    // A second silence in the same backend triggers nothing.
    receive();
    world.clock.advance(3000);
    send();
    log.deliver();
    EXPECT_EQ(log.with_message("socket; detected sudden incoming packet loss.").size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(log.with_message("socket recovery.").size(), c.replaced ? 1u : 0u);
  }
}

}  // namespace
