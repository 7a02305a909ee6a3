// Sip_TestPeers.h: real SIP peers for the user agent's loopback tests.
// - SippPeer: sipp (sip-tester) playing a server scenario the test writes,
//   on a loopback address at a free UDP port, started by the test, waited
//   for until it listens, and ended by its process id.
// - KamailioPeer: kamailio with a configuration of
//   siplib/tests/peers/kamailio/ whose "@LISTEN@" the test fills with a
//   loopback address and a free UDP port, run in the foreground, waited for
//   until it listens and ended by its process id.
// - RealNetwork: the sockets, network adapter, remote-host table and DNS
//   client on which a core builds its own transport2, with a pump that runs
//   the loop while the sockets' thread posts in real time.
// Thread: the test's.
#pragma once

#include <sys/types.h>

#include <string>

#include "Sip_Shared.h"
#include "orv_net_dns_client.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"

namespace Sip::Testing {

// A UDP port of `address` (a 127.0.0.0/8 address) that nothing used a
// moment ago; 0 when none could be bound.
orv::u16 freeUdpPort(const std::string& address = "127.0.0.1");

class SippPeer {
 public:
  // Writes the scenario, starts sipp with it for `calls` calls on `address`
  // at `port` (0: a free one) and waits (up to 5 s of real time) until its
  // port is taken. sipp ends by itself after the calls or after 30 s.
  SippPeer(const std::string& scenario, int calls, const std::string& address = "127.0.0.1", orv::u16 port = 0);
  ~SippPeer();
  SippPeer(const SippPeer&) = delete;
  SippPeer& operator=(const SippPeer&) = delete;

  bool listening() const { return m_listening; }
  orv::u16 port() const { return m_port; }
  const std::string& address() const { return m_address; }
  // Whether sipp has ended, with its exit status (-1 for a signal); does
  // not wait.
  bool hasExited(int& status);
  // Ends it (SIGTERM) and reaps it.
  void stop();
  // What sipp wrote, and its error log.
  std::string output() const;

 private:
  orv::testing_support::temp_folder m_folder;
  std::string m_address;
  orv::u16 m_port = 0;
  pid_t m_pid = -1;
  bool m_listening = false;
};

// The kamailio program ("/usr/sbin/kamailio" when that exists, as PATH
// seldom holds /usr/sbin for users), or "" when there is none.
std::string kamailioProgram();

class KamailioPeer {
 public:
  // `configuration`: the path of a file of siplib/tests/peers/kamailio/.
  KamailioPeer(const std::string& configuration, const std::string& address);
  ~KamailioPeer();
  KamailioPeer(const KamailioPeer&) = delete;
  KamailioPeer& operator=(const KamailioPeer&) = delete;

  bool listening() const { return m_listening; }
  orv::u16 port() const { return m_port; }
  const std::string& address() const { return m_address; }
  std::string output() const;

 private:
  orv::testing_support::temp_folder m_folder;
  std::string m_address;
  orv::u16 m_port = 0;
  pid_t m_pid = -1;
  bool m_listening = false;
};

class RealNetwork {
 public:
  RealNetwork();
  ~RealNetwork();

  // Runs the loop until `done()` or `seconds` of real time; virtual time
  // follows real time so the layers' timers fire.
  template <class Done>
  bool pump(orv::testing_support::virtual_clock& clock, Done done, int seconds = 10) {
    for (int waited = 0; waited < seconds * 200; ++waited) {
      clock.run_for(5);
      if (done()) return true;
      sleepMs(5);
    }
    return false;
  }

  // The same for a fixed time.
  void pumpFor(orv::testing_support::virtual_clock& clock, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 5) {
      clock.run_for(5);
      sleepMs(5);
    }
  }

  NetworkServices services;

 private:
  static void sleepMs(int ms);

  orv::network::low_latency::platform::communicator m_sockets;
  orv::auto_ptr<orv::network::platform_sip_network> m_network;
  orv::network::sip::layer::remote_host_table m_hosts;
  orv::auto_ptr<orv::network::dns::client> m_resolver;
};

}  // namespace Sip::Testing
