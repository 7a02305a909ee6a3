// Sip_TestFabric.h: the SIP test fabric, on which the tests of the user
// agent core and of everything built on it (calls, services) run a core
// without sockets, DNS or real time:
// - the core's transaction layer stands on the landed in-memory transport
//   (orv_sip_memory_transport.h), whose peer transport carries every
//   message to a second transaction layer: the scripted peer;
// - the scripted peer answers requests by method from its script ("OPTIONS"
//   -> 200 "OK"), holds those without a rule until the test answers them,
//   and sends requests of its own to the core;
// - time is the virtual clock of the message loop: run(ms) moves it, and
//   every timer of the core, the layers and the peer fires on it.
// Messages are written as SIP text with "\n" line ends and read by the
// message reader. The core ("192.0.2.1") and the peer ("192.0.2.2") are
// documentation addresses that only name the two memory transports.
// Thread: the test's (the loop thread).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "Sip_TestText.h"
#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_sip_memory_transport.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace Sip::Testing {

inline constexpr const char* kAgentHost = "192.0.2.1";
inline constexpr const char* kPeerHost = "192.0.2.2";

// A request of the core's user to the peer: Request-URI, Via, From, To,
// Call-ID, Max-Forwards, the `extra` header lines, and the destination
// attributes of the peer (udp).
orv::auto_ptr<orv::xml::tree> requestToPeer(const std::string& method, const std::string& extra = "");
// A request of the peer to the core, with a fresh Via branch.
orv::auto_ptr<orv::xml::tree> requestToAgent(const std::string& method, const std::string& extra = "");

// What the user of a request saw, in order: "100 (no request)",
// "200 OPTIONS", "error 4".
struct ResponseLog {
  Shared::ResponseHandler responses();
  Shared::ErrorHandler errors();
  std::string joined() const;

  std::vector<std::string> seen;
};

// A CSeq source that always gives `number`.
Shared::CSeqSource fixedCSeq(orv::u32 number);

class ScriptedPeer {
 public:
  struct Received {
    orv::u32 serverId = 0;
    orv::auto_ptr<orv::xml::tree> request;
    bool answered = false;
  };

  ScriptedPeer(orv::network::dns::client& resolver,
               orv::shared_ptr<orv::network::sip::layer::abstract_transport> transport);

  // Requests of `method` are answered at once with a final response (a To
  // tag added); a method without a rule is held.
  void answer(const std::string& method, const std::string& code, const std::string& phrase);
  // Answers the held request received at `index`.
  void answerHeld(std::size_t index, const std::string& code, const std::string& phrase);
  // Sends a request of the peer to the core; what comes back lands in
  // `responses`.
  void send(orv::auto_ptr<orv::xml::tree> request);

  // The methods received, in order ("OPTIONS INVITE").
  std::string methods() const;

  std::vector<Received> received;
  std::vector<orv::auto_ptr<orv::xml::tree>> responses;

 private:
  struct Rule {
    std::string method;
    std::string code;
    std::string phrase;
  };
  void onRequest(orv::u32 id, orv::auto_ptr<orv::xml::tree> request);
  void respond(Received& to, const std::string& code, const std::string& phrase);

  orv::network::sip::layer::transaction m_layer;
  std::vector<Rule> m_rules;
};

// The fixture: a loop, the virtual clock, a DNS client that never answers
// (every destination is an IP literal), the two memory transports and the
// scripted peer. makeAgent() builds cores on the agent's transport.
class Fabric : public ::testing::Test {
 protected:
  Fabric();
  ~Fabric() override;

  // A core on the fabric's transport with these settings.
  SharedReference makeAgent(const Settings& settings = Settings(), const char* prefix = "test:");
  // Dispatches until idle, then moves virtual time `ms` ahead.
  void run(orv::i64 ms = 0) { clock.run_for(ms); }

  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  orv::auto_ptr<orv::network::dns::client> resolver;
  orv::shared_ptr<orv::network::sip::memory::memory_transport> agentTransport;
  orv::shared_ptr<orv::network::sip::memory::memory_transport> peerTransport;
  orv::auto_ptr<ScriptedPeer> peer;
  Globals globals;
  NetworkServices services;
};

}  // namespace Sip::Testing

namespace Sip {

// The core's private parts that tests look at or set up.
struct SharedTestAccess {
  // Adds a dialog state under its id (lower-cased Call-ID and tags).
  static Shared::DialogState& addDialog(Shared& shared, const std::string& callId, const std::string& localTag,
                                        const std::string& remoteTag);
  static Shared::DialogState* findDialog(Shared& shared, const std::string& id);
  static orv::i32 dialogCount(Shared& shared);
  // Adds an in-flight dialog-creating request of `id`.
  static void addDialogCreatingRequest(Shared& shared, CreateDialogRequestId& id, orv::u32 transaction);
  // Slots of a header-callback list ("x" a taken slot, "-" a free one), or
  // "none" when the key has no list.
  static std::string headerSlots(Shared& shared, const std::string& name);
  static orv::i32 serverHandlerCount(Shared& shared);
  static const RouteSet& currentRouteSet(Shared& shared);
  static void setChannelAddresses(Shared& shared, const Shared::ChannelAddresses& addresses);
  static void setCurrentContact(Shared& shared, const orv::xml::tree& contact);
};

}  // namespace Sip
