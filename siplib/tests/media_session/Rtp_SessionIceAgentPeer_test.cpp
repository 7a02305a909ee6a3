// The session's ICE agent against libnice's agent (the test-only program
// siplib/tests/peers/ice_peer.c) on 127.0.0.1 and ::1, over real media
// sockets: both sides complete, agree on the pair and carry data both
// ways; checks signed with a wrong password are ignored; with both sides
// controlling the conflict resolves. The two exchange SDP candidate lines
// through the program's standard input and output. Our side runs on
// virtual time stepped along with the real peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_SessionIceDoubles.h"
#include "orv_format.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"
#include "orv_sdp_parser.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_ports.h"
#include "orv_test_support.h"

namespace {

namespace ice = orv::network::ice;
using orv::u16;
using orv::u32;
using orv::network::address;
using Rtp::Testing::IcePeer;
using Role = ice::role;
using ListState = ice::check_list_state;

#if defined(SIPLIB_ICE_PEER_PROGRAM)

// The peer program with a pipe to its standard input and one from its
// standard output; ended by its process id.
class NiceProcess {
 public:
  NiceProcess(const std::string& ip, bool controlling, u32 streams) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {SIPLIB_ICE_PEER_PROGRAM, ip, controlling ? "1" : "0", std::to_string(streams),
                                     "2"};
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&m_pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_input = in[1];
    m_output = out[0];
  }
  ~NiceProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_input >= 0) close(m_input);
    if (m_output >= 0) close(m_output);
  }
  NiceProcess(const NiceProcess&) = delete;
  NiceProcess& operator=(const NiceProcess&) = delete;

  bool started() const { return m_pid > 0; }
  void write(const std::string& text) { (void)!::write(m_input, text.data(), text.size()); }
  // Waits up to `ms` for output; returns the complete lines read so far.
  std::vector<std::string> lines(int ms) {
    pollfd fd{m_output, POLLIN, 0};
    if (poll(&fd, 1, ms) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(m_output, buffer, sizeof buffer);
      if (n > 0) m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    std::size_t end;
    while ((end = m_pending.find('\n')) != std::string::npos) {
      out.push_back(m_pending.substr(0, end));
      m_pending.erase(0, end + 1);
    }
    return out;
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_pending;
};

// Our side: real media sockets on the loopback address, virtual time
// stepped in 10 ms slices while waiting for the peer's output.
struct NiceWorld {
  NiceWorld(const char* ip, u32 streams, bool niceControlling = false)
      : loopback(address::parse(ip, 0)), nice(ip, niceControlling, streams) {}

  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  orv::random::uniform::generator random{3};
  std::mutex randomLock;
  Rtp::Private::UdpSocketContext context;
  address loopback;
  NiceProcess nice;
  std::vector<std::string> said;  // every line of the peer

  // Runs both for at most `ms` or until `done` holds.
  template <class Done>
  bool runUntil(int ms, Done done) {
    for (int t = 0; t < ms; t += 10) {
      for (std::string& line : nice.lines(10)) said.push_back(std::move(line));
      clock.run_for(10);
      if (done()) return true;
    }
    return false;
  }
  bool peerSaid(const std::string& prefix) const {
    for (const std::string& line : said) {
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  std::string peerLine(const std::string& prefix) const {
    for (const std::string& line : said) {
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return {};
  }

  // The peer's SDP as their ICE side of each stream.
  std::vector<Rtp::Testing::IceRemoteStream> theirStreams() {
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    bool inside = false;
    for (const std::string& line : said) {
      if (line == "SDP-END") break;
      if (inside && line.compare(0, 4, "m=- ") == 0) {
        // A media line our parser takes: the peer writes no media or format.
        const std::string port = line.substr(4, line.find(' ', 4) - 4);
        text += "m=audio " + port + " RTP/AVP 0\r\n";
      } else if (inside) {
        text += line + "\r\n";
      }
      if (line == "SDP-BEGIN") inside = true;
    }
    orv::sdp::session_description description;
    EXPECT_TRUE(orv::sdp::parse(description, orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()))))
        << text;
    std::vector<Rtp::Testing::IceRemoteStream> out;
    for (const auto& media : description.media) {
      Rtp::Testing::IceRemoteStream stream;
      stream.credentials = media->attributes.ice.credentials;
      ice::candidates_from_sdp(media->attributes.ice.candidates.ref(), stream.candidates);
      out.push_back(std::move(stream));
    }
    return out;
  }

  // Our candidates and credentials as SDP for the peer; `password`
  // replaces ours when not empty.
  std::string ourSdp(IcePeer& ours, const std::string& password = {}) {
    std::string text;
    const bool v6 = loopback.has_ipv6();
    for (u32 i = 0; i < ours.networks.size(); ++i) {
      const auto candidates = ours.networks[i]->candidates();
      text += orv::format("m=audio %{} RTP/AVP 0\n", Rtp::Testing::iceDefaultOf(candidates, 1).port).c_str();
      text += v6 ? "c=IN IP6 ::1\n" : "c=IN IP4 127.0.0.1\n";
      const orv::sdp::ice_credentials& local = ours.media(i).ice().local;
      text += "a=ice-ufrag:" + std::string(local.ufrag.c_str()) + "\n";
      text += "a=ice-pwd:" + (password.empty() ? std::string(local.pwd.c_str()) : password) + "\n";
      for (const auto& c : candidates) {
        orv::sdp::candidate line;
        ice::candidate_to_sdp(*c, line);
        text += orv::format("a=candidate:%{} %{} UDP %{} %{} %{} typ host\n", line.foundation, line.component,
                            line.priority, line.address, line.port)
                    .c_str();
      }
    }
    return text + "SDP-END\n";
  }

  NiceWorld(const NiceWorld&) = delete;
};

std::unique_ptr<IcePeer> niceOurSide(NiceWorld& world, u32 streams) {
  world.context.socketLayer = &world.layer;
  world.context.random = &world.random;
  world.context.randomLock = &world.randomLock;
  const u16 port = orv::testing_support::unused_loopback_udp_port();
  auto ours = std::make_unique<IcePeer>(world.context, world.loopback, port, streams);
  EXPECT_TRUE(world.runUntil(3000, [&] { return ours->gathered() && world.peerSaid("SDP-END"); }));
  return ours;
}

void niceExpectCompletedWithData(NiceWorld& world, IcePeer& ours) {
  ASSERT_TRUE(world.runUntil(8000, [&] {
    return ours.agent().state() == ListState::completed && world.peerSaid("READY 0 1") && world.peerSaid("READY 0 2");
  })) << "agent state " << static_cast<int>(ours.agent().state()) << ", role "
         << static_cast<int>(ours.agent().role()) << ", peer said:\n"
         << [&] {
              std::string all;
              for (const std::string& line : world.said) all += line + "\n";
              return all;
            }();
  const Rtp::Session::Ice::Stream& stream = ours.stream(0);
  ASSERT_TRUE(stream.selectedRtp && stream.selectedRtcp);
  // Both name the same pair: the peer's SELECTED line has our address as
  // its remote and its own as local.
  const std::string selected = world.peerLine("SELECTED 0 1 ");
  ASSERT_FALSE(selected.empty());
  char local[64], remote[64];
  unsigned localPort = 0, remotePort = 0;
  ASSERT_EQ(std::sscanf(selected.c_str(), "SELECTED 0 1 %63s %u %63s %u", local, &localPort, remote, &remotePort), 4);
  address theirSide = address::parse(local, 0);
  theirSide.port = static_cast<u16>(localPort);
  address ourSide = address::parse(remote, 0);
  ourSide.port = static_cast<u16>(remotePort);
  EXPECT_EQ(theirSide, stream.selectedRtp->remote->address) << selected;
  EXPECT_EQ(ourSide, stream.selectedRtp->local->address) << selected;
  // Media on the selected RTP pair both ways: ours reaches the peer, which
  // echoes it; the peer's own greeting reaches our socket.
  Rtp::Private::UdpSocket& rtp = ours.networks[0]->socket(1);
  rtp.update(stream.selectedRtp->local->address, stream.selectedRtp->remote->address);
  const std::string hello = "ours 0 1";
  rtp.write(reinterpret_cast<const orv::u8*>(hello.data()), static_cast<orv::i32>(hello.size()));
  EXPECT_TRUE(world.runUntil(3000, [&] { return world.peerSaid("RECV 0 1 ours 0 1"); }));
  EXPECT_TRUE(world.runUntil(3000, [&] { return ours.networks[0]->mediaReceived() >= 2; }))
      << "greeting and echo from the peer";
}

struct NiceCase {
  const char* ip;
};
constexpr NiceCase kNiceAddresses[] = {{"127.0.0.1"}, {"::1"}};

TEST(SessionIceAgentPeer, CompletesWithLibniceAndCarriesData) {
  for (const NiceCase& c : kNiceAddresses) {
    SCOPED_TRACE(c.ip);
    NiceWorld world(c.ip, 1);
    ASSERT_TRUE(world.nice.started());
    auto ours = niceOurSide(world, 1);
    Rtp::Testing::iceSetUpFrom(*ours, world.theirStreams(), Role::controlling);
    world.nice.write(world.ourSdp(*ours));
    ours->startPacing();
    niceExpectCompletedWithData(world, *ours);
  }
}

// The peer is told a wrong password of ours: every check it sends fails
// our MESSAGE-INTEGRITY test and is ignored unanswered.
TEST(SessionIceAgentPeer, ChecksWithBadIntegrityFromLibniceAreIgnored) {
  NiceWorld world("127.0.0.1", 1, true);
  ASSERT_TRUE(world.nice.started());
  auto ours = niceOurSide(world, 1);
  orv::testing_support::incident_log log;
  Rtp::Testing::iceSetUpFrom(*ours, world.theirStreams(), Role::controlled);
  world.nice.write(world.ourSdp(*ours, "WRONGPASSWORDWRONGPASSWORD"));
  ours->startPacing();
  (void)world.runUntil(3000, [] { return false; });
  log.deliver();
  u32 macFailures = 0;
  for (const auto& entry : log.with_message("Ignoring received packet.")) {
    macFailures += log.attribute(*entry, "Reason") == "MAC verification failed." ? 1 : 0;
  }
  EXPECT_GT(macFailures, 0u);
  EXPECT_TRUE(log.with_message("Received connectivity check packet.").empty());
  EXPECT_NE(ours->agent().state(), ListState::completed);
}

// Both sides start controlling: one gives way and the checks conclude.
TEST(SessionIceAgentPeer, BothControllingResolvesWithLibnice) {
  NiceWorld world("127.0.0.1", 1, true);
  ASSERT_TRUE(world.nice.started());
  auto ours = niceOurSide(world, 1);
  Rtp::Testing::iceSetUpFrom(*ours, world.theirStreams(), Role::controlling);
  world.nice.write(world.ourSdp(*ours));
  ours->startPacing();
  orv::testing_support::incident_log log;
  niceExpectCompletedWithData(world, *ours);
  // The peer's role shows in its latest check.
  log.deliver();
  const auto checks = log.with_message("Received connectivity check packet.");
  ASSERT_FALSE(checks.empty());
  const std::string last = log.attribute(*checks.back(), "Received Packet");
  const bool peerControlled = last.find("ice::controlled") != std::string::npos;
  EXPECT_EQ(peerControlled, ours->agent().role() == Role::controlling) << last;
}

#else

TEST(SessionIceAgentPeer, CompletesWithLibniceAndCarriesData) { ORV_MISSING_TOOL("libnice-dev"); }
TEST(SessionIceAgentPeer, ChecksWithBadIntegrityFromLibniceAreIgnored) { ORV_MISSING_TOOL("libnice-dev"); }
TEST(SessionIceAgentPeer, BothControllingResolvesWithLibnice) { ORV_MISSING_TOOL("libnice-dev"); }

#endif

}  // namespace
