// Sip_TestPeers.cpp: real SIP peers for loopback tests (see the header).
#include "Sip_TestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "orv_sip_memory_transport.h"
#include "orv_test_support.h"

extern char** environ;

namespace Sip::Testing {

namespace {

// Binds a UDP socket to the address and port (0: any); the bound port, or 0.
orv::u16 bindUdp(const std::string& address, orv::u16 port) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  socklen_t length = sizeof local;
  const bool bound = ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(holder);
  return bound ? ntohs(local.sin_port) : 0;
}

// Starts the program with the arguments, its output into `outputPath`;
// the process id, or -1.
pid_t spawnPeer(std::vector<std::string> argv, const std::string& outputPath) {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits (up to 5 s of real time) until the port can no longer be bound.
bool waitUntilTaken(const std::string& address, orv::u16 port) {
  for (int waited = 0; waited < 500; ++waited) {
    if (bindUdp(address, port) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

orv::u16 freeUdpPort(const std::string& address) { return bindUdp(address, 0); }

LoopbackPeer::LoopbackPeer(const std::string& address, orv::u16 port)
    : m_address(address), m_port(port != 0 ? port : freeUdpPort(address)) {}

LoopbackPeer::~LoopbackPeer() { stop(); }

void LoopbackPeer::start(std::vector<std::string> argv) {
  if (m_port == 0) return;
  m_pid = spawnPeer(std::move(argv), folder() + "/output.log");
  m_listening = m_pid > 0 && waitUntilTaken(m_address, m_port);
}

bool LoopbackPeer::hasExited(int& status) {
  if (m_pid <= 0) return true;
  int raw = 0;
  if (::waitpid(m_pid, &raw, WNOHANG) != m_pid) return false;
  m_pid = -1;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return true;
}

void LoopbackPeer::stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

std::string LoopbackPeer::output() const {
  std::string all;
  for (const char* name : {"/output.log", "/errors.log", "/messages.log"}) all += fileText(folder() + name);
  return all;
}

std::string sippOptionsServer(const std::string& actions, int pauseMs) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="OPTIONS server">
  <recv request="OPTIONS" crlf="true">
    <action>
)" + actions + R"(    </action>
  </recv>
  <pause milliseconds=")" + std::to_string(pauseMs) + R"("/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=[pid]sipp[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
)";
}

SippPeer::SippPeer(const std::string& scenario, int calls, const std::string& address, orv::u16 port)
    : LoopbackPeer(address, port) {
  const std::string scenarioPath = folder() + "/scenario.xml";
  std::ofstream(scenarioPath) << scenario;
  start({"sipp", "-sf", scenarioPath, "-i", address, "-p", std::to_string(this->port()), "-m", std::to_string(calls),
         "-timeout", "30s", "-nostdin", "-trace_err", "-error_file", folder() + "/errors.log", "-trace_msg",
         "-message_file", folder() + "/messages.log"});
}

std::string kamailioProgram() {
  if (::access("/usr/sbin/kamailio", X_OK) == 0) return "/usr/sbin/kamailio";
  return orv::testing_support::tool_installed("kamailio") ? "kamailio" : "";
}

KamailioPeer::KamailioPeer(const std::string& configuration, const std::string& address) : LoopbackPeer(address, 0) {
  const std::string program = kamailioProgram();
  std::string text = fileText(configuration);
  const std::size_t at = text.find("listen=@LISTEN@");
  if (program.empty() || at == std::string::npos) return;
  text.replace(at + 7, 8, "udp:" + address + ":" + std::to_string(port()));
  const std::string path = folder() + "/kamailio.cfg";
  std::ofstream(path) << text;
  // -DD: in the foreground (its children are its own); -E: log to the
  // output; its runtime files in the test's folder.
  start({program, "-f", path, "-DD", "-E", "-m", "32", "-M", "4", "-Y", folder(), "-w", folder()});
}

RealNetwork::RealNetwork() {
  m_network = orv::make_auto<orv::network::platform_sip_network>(m_sockets);
  m_resolver = orv::make_auto<orv::network::dns::client>(orv::auto_ptr<orv::network::dns::transport>(
      orv::make_auto<orv::network::sip::memory::null_dns_transport>()));
  services.resolver = m_resolver.get();
  services.network = m_network.get();
  services.hosts = &m_hosts;
}

RealNetwork::~RealNetwork() = default;

void RealNetwork::sleepMs(int ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  ::nanosleep(&pause, nullptr);
}

}  // namespace Sip::Testing
