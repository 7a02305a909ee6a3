// Msrp_ScriptedRelay.h: a relay, and the peer behind it, for the sessions
// of one user agent, on in-memory streams in the tests' loop. It accepts
// every connection, answers each AUTH with 200, kUsePath and "Expires: 300"
// (unless answerAuth is off), keeps every other packet our side writes,
// and writes packets to a session as the peer behind the relay would.
//   Msrp::Testing::ScriptedRelay relay;
//   auto session = relay.userAgent().createSession();
//   relay.pump();                       // connected, authenticated: Ready
//   session->listen(relay.peerPath());
//   relay.deliver(relay.peerSend(*session, "m1", "Hello"));
// Thread: the loop thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Msrp_Session.h"
#include "Msrp_TestSupport.h"
#include "Msrp_UserAgent.h"

namespace Msrp::Testing {

class ScriptedRelay {
 public:
  static constexpr const char* kRelayAddress = "192.0.2.7:2855";
  static constexpr const char* kUsePath = "msrp://192.0.2.7:2855/relay0000000001;tcp";
  static constexpr const char* kPeerUri = "msrp://192.0.2.9:7000/peer0000000001;tcp";

  explicit ScriptedRelay(Core::RelaySettings settings = oneRelay(kRelayAddress));

  Core::UserAgent& userAgent() { return *agent_; }
  // The peer's path as its SDP gives it.
  Core::Path peerPath() const;
  // Runs the loop until nothing moves, accepting connects and answering
  // AUTHs on the way. Only what is due now runs; timers wait for the clock.
  void pump();
  // What our side wrote besides AUTH, oldest first; taken.
  std::vector<orv::auto_ptr<Core::Message>> takeWritten();
  // The AUTHs our side wrote while answerAuth was off; taken.
  std::vector<orv::auto_ptr<Core::Message>> takeAuths();
  // Bytes from the relay on the last connection made; then pump().
  void deliver(const std::string& packet);

  // A SEND from the peer to the session: Byte-Range from `start` (counted
  // from 1; 0: none) over the body with `total` ("*" when negative), the
  // end-line flag, the content type and extra header lines.
  std::string peerSend(const Core::PrivateSession& to, const std::string& messageId, const std::string& body,
                       orv::i64 start = 1, orv::i64 total = -2, char flag = '$',
                       const std::string& type = "text/plain", const std::string& extra = "") const;
  // A REPORT from the peer with a Status of 000 and `code`.
  std::string peerReport(const Core::PrivateSession& to, const std::string& messageId, int code) const;
  // A response from the relay to one of our requests.
  static std::string responseTo(const Core::Message& request, const std::string& status,
                                const std::string& extra = "");

  std::vector<std::shared_ptr<RelayEnd>> ends;  // one per connection, in order
  bool answerAuth = true;

 private:
  std::unique_ptr<Core::UserAgent> agent_;
  std::vector<orv::auto_ptr<Core::Message>> written_;
  std::vector<orv::auto_ptr<Core::Message>> auths_;
  std::vector<std::string> pending_;  // per end: bytes of an unfinished packet
};

}  // namespace Msrp::Testing
