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

}  // namespace

orv::u16 freeUdpPort(const std::string& address) { return bindUdp(address, 0); }

SippPeer::SippPeer(const std::string& scenario, int calls, const std::string& address) : m_address(address) {
  m_port = freeUdpPort(address);
  if (m_port == 0) return;
  const std::string scenarioPath = m_folder.path() + "/scenario.xml";
  std::ofstream(scenarioPath) << scenario;
  std::vector<std::string> argv = {"sipp",      "-sf",      scenarioPath, "-i",      address,
                                   "-p",        std::to_string(m_port),   "-m",      std::to_string(calls),
                                   "-timeout",  "30s",      "-nostdin",   "-trace_err", "-error_file",
                                   m_folder.path() + "/errors.log"};
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string outputPath = m_folder.path() + "/output.log";
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&m_pid, "sipp", &actions, nullptr, pointers.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (m_pid <= 0) return;
  // Listening once its port can no longer be bound.
  for (int waited = 0; waited < 500 && !m_listening; ++waited) {
    m_listening = bindUdp(address, m_port) == 0;
    if (!m_listening) ::usleep(10000);
  }
}

SippPeer::~SippPeer() { stop(); }

bool SippPeer::hasExited(int& status) {
  if (m_pid <= 0) return true;
  int raw = 0;
  if (::waitpid(m_pid, &raw, WNOHANG) != m_pid) return false;
  m_pid = -1;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return true;
}

void SippPeer::stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

std::string SippPeer::output() const {
  std::string all;
  for (const char* name : {"/output.log", "/errors.log"}) {
    std::ifstream in(m_folder.path() + name);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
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
