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
#include <vector>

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

// A peer program on a loopback address at a UDP port: started with its
// output in a folder of its own, waited for (up to 5 s of real time) until
// its port is taken, ended by its process id (SIGTERM, then reaped) in
// stop() or at the latest in the destructor.
class LoopbackPeer {
 public:
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool listening() const { return m_listening; }
  orv::u16 port() const { return m_port; }
  const std::string& address() const { return m_address; }
  // Whether it has ended, with its exit status (-1 for a signal); does not
  // wait.
  bool hasExited(int& status);
  void stop();
  // What it wrote, and the other logs it keeps in its folder.
  std::string output() const;

 protected:
  // At `port` of `address`; 0: a free port.
  LoopbackPeer(const std::string& address, orv::u16 port);
  const std::string& folder() const { return m_folder.path(); }
  void start(std::vector<std::string> argv);

 private:
  orv::testing_support::temp_folder m_folder;
  std::string m_address;
  orv::u16 m_port = 0;
  pid_t m_pid = -1;
  bool m_listening = false;
};

// A sipp server scenario: each OPTIONS, checked by the `actions` (sipp
// action elements), is answered 200 after `pauseMs`, with its Via,
// Record-Route, From, To (tagged), Call-ID and CSeq.
std::string sippOptionsServer(const std::string& actions, int pauseMs = 0);

class SippPeer : public LoopbackPeer {
 public:
  // Writes the scenario and runs it for `calls` calls; sipp ends by itself
  // after them or after 30 s. Its message trace joins output().
  SippPeer(const std::string& scenario, int calls, const std::string& address = "127.0.0.1", orv::u16 port = 0);
};

// The kamailio program ("/usr/sbin/kamailio" when that exists, as PATH
// seldom holds /usr/sbin for users), or "" when there is none.
std::string kamailioProgram();

class KamailioPeer : public LoopbackPeer {
 public:
  // `configuration`: the path of a file of siplib/tests/peers/kamailio/,
  // whose "listen=@LISTEN@" line gets the UDP socket.
  KamailioPeer(const std::string& configuration, const std::string& address);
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
