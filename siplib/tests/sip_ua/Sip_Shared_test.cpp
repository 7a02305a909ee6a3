// Sip::Shared on the SIP test fabric: construction from settings (log tag,
// route schemes, feature tags, the transport), the method history, dialog
// ids and refresh intervals, requests outside dialogs with their
// deliveries, the registries and listener nodes with their handles, the
// channel-address watch, the Reason and Warning writers, and the life of
// the core with its holders (run under ASan, which fails any touch of a
// destroyed core).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Sip_Shared.h"
#include "Sip_TestFabric.h"
#include "orv_exception.h"
#include "orv_sip_error.h"

namespace Sip::Testing {
namespace {

namespace names = orv::network::sip::names;
using orv::auto_ptr;
using orv::xml::tree;

std::string attributeOf(const tree& node, const char* key) { return text(node.attributes.get(key).ref()); }

// Dispatches the loop's messages one at a time until the core has just
// entered `method` (what that method posted is still queued).
void dispatchUntil(Shared& shared, const char* method) {
  auto last = [&shared] {
    const orv::array<const char*> history = shared.methodHistory();
    return std::string(history[history.size() - 1]);
  };
  while (last() != method && orv::message_loop::dispatch_one()) {
  }
  ASSERT_EQ(last(), method);
}

class SipShared : public Fabric {};

TEST_F(SipShared, LogTagsCountCoresOfTheProcess) {
  SharedReference first = makeAgent(Settings(), "acct1:");
  SharedReference second = makeAgent(Settings(), "acct1:");
  SharedReference bare = makeAgent(Settings(), "");
  const std::string a = text(first->correlationId());
  const std::string b = text(second->correlationId());
  ASSERT_EQ(a.rfind("acct1:SipUserAgent[", 0), 0u) << a;
  ASSERT_EQ(b.rfind("acct1:SipUserAgent[", 0), 0u) << b;
  EXPECT_NE(a, b);
  const std::string number = a.substr(19, a.size() - 20);
  EXPECT_EQ(a.back(), ']');
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << a;
  // A counter, not the object's address.
  EXPECT_LT(std::stoull(number), 1000000u);
  EXPECT_EQ(text(bare->correlationId()).rfind("SipUserAgent[", 0), 0u);
}

TEST_F(SipShared, ConstructionCompletesRouteSchemesAndFeatureTags) {
  Settings settings;
  settings.RouteSet = routeSet(R"(<Route><Uri host="192.0.2.7" transport="TLS"/></Route>)"
                               R"(<Route><Uri scheme="sip" host="192.0.2.8" transport="tls"/></Route>)");
  settings.Optional.Cisco.RedundantRouteSets.push_back(routeSet(R"(<Route><Uri host="a" transport="tcp"/></Route>)"));
  SharedReference agent = makeAgent(settings);
  const RouteSet& current = SharedTestAccess::currentRouteSet(*agent);
  ASSERT_EQ(current.size(), 2);
  EXPECT_EQ(attributeOf(current[0]->child("Uri"), "scheme"), "sips");
  EXPECT_EQ(attributeOf(current[1]->child("Uri"), "scheme"), "sip");
  EXPECT_TRUE(sameRouteSet(current, agent->settings().RouteSet));
  EXPECT_EQ(attributeOf(agent->settings().Optional.Cisco.RedundantRouteSets[0][0]->child("Uri"), "scheme"), "sip");

  struct Case {
    InteropVariant variant;
    bool allowMessage;
    bool smsTag;
  };
  const Case cases[] = {
      {InteropVariant::IpMultimediaSubsystem, true, true},
      {InteropVariant::IpMultimediaSubsystem, false, false},
      {InteropVariant::Standard, true, false},
      {InteropVariant::Cisco, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    Settings tagged;
    tagged.Optional.InteropVariant = c.variant;
    tagged.Optional.Allow.Message = c.allowMessage;
    SharedReference made = makeAgent(tagged);
    EXPECT_EQ(made->settings().Optional.Capabilities.find("g.3gpp.smsip") != nullptr, c.smsTag);
  }
}

TEST_F(SipShared, DisplayNamesWithLineBreaksAreRefusedAtConstruction) {
  Settings settings;
  settings.Optional.UserDisplayName = "Alice\r\nX-Injected: yes";
  EXPECT_THROW(makeAgent(settings), orv::general_exception);
  EXPECT_THROW(NameAddr::fromSettings(settings), orv::general_exception);
  settings.Optional.UserDisplayName = "Alice \"A.\" Smith";
  settings.UserName = "alice";
  const NameAddr identity = NameAddr::fromSettings(settings);
  EXPECT_EQ(text(identity.displayName.ref()), "Alice \"A.\" Smith");
  EXPECT_EQ(text(identity.user.ref()), "alice");
  EXPECT_TRUE(NameAddr().isEmpty());
  EXPECT_FALSE(identity.isEmpty());
}

TEST_F(SipShared, MethodHistoryKeepsTheLast128Names) {
  SharedReference agent = makeAgent();
  const orv::array<const char*> start = agent->methodHistory();
  ASSERT_EQ(start.size(), 1);
  EXPECT_STREQ(start[0], "Sip::Shared::constructorBody");
  for (int i = 0; i < 127; ++i) agent->settings();
  EXPECT_EQ(agent->methodHistory().size(), 128);
  EXPECT_STREQ(agent->methodHistory()[0], "Sip::Shared::constructorBody");
  agent->correlationId();
  const orv::array<const char*> full = agent->methodHistory();
  ASSERT_EQ(full.size(), 128);
  EXPECT_STREQ(full[0], "Sip::Shared::settings");
  EXPECT_STREQ(full[127], "Sip::Shared::correlationId");
  for (int i = 0; i < 1000; ++i) agent->global();
  EXPECT_EQ(agent->methodHistory().size(), 128);
}

TEST_F(SipShared, EntryPointsAssertTheLoopThread) {
  SharedReference agent = makeAgent();
  // The reference count and every field are plain: a call from another
  // thread stops the test build at once.
  EXPECT_DEATH(std::thread([&agent] { agent->settings(); }).join(), "current_id");
  EXPECT_DEATH(std::thread([&agent] { SharedReference copy(agent); }).join(), "current_id");
}

TEST_F(SipShared, RefreshIntervalsScaleExpiresWithinItsRange) {
  struct Case {
    orv::u32 factor;
    orv::u32 expires;
    orv::u32 interval;
  };
  const Case cases[] = {
      {90, 3600, 3240},
      {50, 99, 49},
      {100, 0, 0},
      {100, 3600, 3600},
      {0, 3600, 0},
      // No 32-bit overflow on the way; never past the expiry itself.
      {90, 4294967295u, 3865470565u},
      {100, 4294967295u, 4294967295u},
      {150, 1000, 1000},
      {4294967295u, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.factor) + "% of " + std::to_string(c.expires));
    Settings settings;
    settings.Optional.RegistrationRefreshFactorInPercents = c.factor;
    EXPECT_EQ(makeAgent(settings)->effectiveExpires(c.expires), c.interval);
  }
}

TEST_F(SipShared, DialogIdsJoinCallIdAndTagsInLowerCase) {
  SharedReference agent = makeAgent();
  struct Case {
    const char* headers;
    const char* requestId;
    const char* responseId;
  };
  const Case cases[] = {
      {"From: <sip:a@x>;tag=FromTag\nTo: <sip:b@y>;tag=ToTag\nCall-ID: AbC@Host\n", "abc@hosttotagfromtag",
       "abc@hostfromtagtotag"},
      {"From: <sip:a@x>;tag=F1\nTo: <sip:b@y>\nCall-ID: c1\n", "", "c1f1"},
      {"From: <sip:a@x>\nTo: <sip:b@y>;tag=T1\nCall-ID: c1\n", "c1t1", ""},
      {"From: <sip:a@x>;tag=F1\nTo: <sip:b@y>;tag=T1\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto_ptr<tree> message = messageTree(std::string("OPTIONS sip:b@y SIP/2.0\nVia: SIP/2.0/UDP x\n") + c.headers +
                                         "CSeq: 1 OPTIONS\nContent-Length: 0\n\n");
    EXPECT_EQ(text(agent->requestDialogId(*message)), c.requestId);
    EXPECT_EQ(text(agent->responseDialogId(*message)), c.responseId);
  }
}

TEST_F(SipShared, AGivenTransportCarriesTheRequestsAndResponsesArePosted) {
  peer->answer("OPTIONS", "200", "OK");
  // No network services beyond DNS: a core that built its own transport
  // could not have been made.
  ASSERT_EQ(services.network, nullptr);
  EXPECT_THROW(SharedReference(new Shared(services, globals, orv::make_auto<Settings>(), "none:")),
               orv::general_exception);

  SharedReference agent = makeAgent();
  ResponseLog user;
  auto_ptr<tree> request = requestToPeer("OPTIONS");
  (*request)["Headers"]["From"]["Params"].attributes["tag"].value = orv::stable_string("callers-own");
  auto_ptr<Shared::ClientRequestId> id =
      agent->writeClientRequest(RouteSet(), std::move(request), fixedCSeq(7), user.responses(), user.errors());
  EXPECT_TRUE(user.seen.empty()) << "nothing is delivered from inside the call";
  run();
  ASSERT_EQ(peer->methods(), "OPTIONS");
  const tree& headers = peer->received[0].request->child("Headers");
  EXPECT_EQ(text(headers.child("CSeq").data.ref()), "7");
  EXPECT_EQ(attributeOf(headers.child("CSeq"), "method"), "OPTIONS");
  // A new tag of 32 hexadecimal digits replaces the caller's.
  const std::string tag = attributeOf(headers.child("From").child("Params"), "tag");
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(tag.find_first_not_of("0123456789ABCDEF"), std::string::npos) << tag;
  EXPECT_EQ(user.joined(), "200 OPTIONS");
}

TEST_F(SipShared, ProvisionalResponsesComeWithoutTheRequestAndErrorsArePosted) {
  SharedReference agent = makeAgent();
  ResponseLog user;
  auto_ptr<Shared::ClientRequestId> id =
      agent->writeClientRequest(RouteSet(), requestToPeer("OPTIONS"), fixedCSeq(1), user.responses(), user.errors());
  run();
  peer->answerHeld(0, "180", "Ringing");
  run();
  peer->answerHeld(0, "486", "Busy Here");
  run();
  EXPECT_EQ(user.joined(), "180 (no request), 486 OPTIONS");

  ResponseLog unanswered;
  auto_ptr<Shared::ClientRequestId> second = agent->writeClientRequest(
      RouteSet(), requestToPeer("OPTIONS"), fixedCSeq(2), unanswered.responses(), unanswered.errors());
  run(32000 + 1000);
  EXPECT_EQ(unanswered.joined(), "error " + std::to_string(orv::network::sip::error::transaction_timed_out));
}

TEST_F(SipShared, AReleasedRequestPostsNothing) {
  SharedReference agent = makeAgent();
  // Released in flight: the transaction ends, the late answer is dropped.
  ResponseLog early;
  auto_ptr<Shared::ClientRequestId> inFlight =
      agent->writeClientRequest(RouteSet(), requestToPeer("OPTIONS"), fixedCSeq(1), early.responses(), early.errors());
  run();
  inFlight.reset();
  peer->answerHeld(0, "200", "OK");
  run(60000);
  EXPECT_TRUE(early.seen.empty());

  // Released with the final response's delivery queued: withdrawn.
  ResponseLog late;
  auto_ptr<Shared::ClientRequestId> answered =
      agent->writeClientRequest(RouteSet(), requestToPeer("OPTIONS"), fixedCSeq(2), late.responses(), late.errors());
  run();
  peer->answerHeld(1, "200", "OK");
  dispatchUntil(*agent, "Sip::Shared::requestResponseHandler");
  answered.reset();
  run(60000);
  EXPECT_TRUE(late.seen.empty());
}

TEST_F(SipShared, HeaderCallbackSlotsAreReusedAndKeysIgnoreCase) {
  SharedReference agent = makeAgent();
  std::vector<std::string> calls;
  auto recorder = [&calls](const char* name) {
    return Shared::HeaderCallback([&calls, name](auto_ptr<tree> header) {
      calls.push_back(std::string(name) + ":" + text(header->data.ref()));
    });
  };
  auto_ptr<orv::handle> a = agent->registerHeaderCallback("Subject", recorder("a"));
  auto_ptr<orv::handle> b = agent->registerHeaderCallback("SUBJECT", recorder("b"));
  auto_ptr<orv::handle> c = agent->registerHeaderCallback("subject", recorder("c"));
  EXPECT_EQ(SharedTestAccess::headerSlots(*agent, "Subject"), "xxx");
  b.reset();
  EXPECT_EQ(SharedTestAccess::headerSlots(*agent, "Subject"), "x-x");
  auto_ptr<orv::handle> d = agent->registerHeaderCallback("sUbJeCt", recorder("d"));
  EXPECT_EQ(SharedTestAccess::headerSlots(*agent, "Subject"), "xxx");

  peer->send(requestToAgent("MESSAGE", "Subject: hello\n"));
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"a:hello", "d:hello", "c:hello"}));

  a.reset();
  c.reset();
  d.reset();
  // The list stays, every slot free.
  EXPECT_EQ(SharedTestAccess::headerSlots(*agent, "Subject"), "---");
  EXPECT_EQ(agent->referenceCount(), 1u);
}

TEST_F(SipShared, ReleasingInsideACallbackCancelsWhatIsQueued) {
  SharedReference agent = makeAgent();
  std::vector<std::string> calls;
  auto_ptr<orv::handle> second;
  auto_ptr<orv::handle> first;
  first = agent->registerHeaderCallback("Subject", [&](auto_ptr<tree>) {
    calls.push_back("first");
    // Its own handle and the next one's, whose delivery waits in the queue.
    first.reset();
    second.reset();
  });
  second = agent->registerHeaderCallback("Subject", [&](auto_ptr<tree>) { calls.push_back("second"); });
  peer->send(requestToAgent("MESSAGE", "Subject: one\n"));
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  EXPECT_EQ(SharedTestAccess::headerSlots(*agent, "Subject"), "--");
}

TEST_F(SipShared, RequestHandlersAreReplacedPerExactKey) {
  SharedReference agent = makeAgent();
  std::vector<std::string> calls;
  auto handler = [&calls](const char* name) {
    return Shared::ServerRequestHandler([&calls, name](orv::u32, auto_ptr<tree> request) {
      calls.push_back(std::string(name) + ":" + attributeOf(*request, "method"));
    });
  };
  auto_ptr<orv::handle> first = agent->registerServerRequestHandler("MESSAGE", handler("first"));
  auto_ptr<orv::handle> lower = agent->registerServerRequestHandler("message", handler("lower"));
  EXPECT_EQ(SharedTestAccess::serverHandlerCount(*agent), 2);
  auto_ptr<orv::handle> second = agent->registerServerRequestHandler("MESSAGE", handler("second"));
  EXPECT_EQ(SharedTestAccess::serverHandlerCount(*agent), 2);
  // The replaced registration's handle removes nothing.
  first.reset();
  EXPECT_EQ(SharedTestAccess::serverHandlerCount(*agent), 2);
  peer->send(requestToAgent("MESSAGE"));
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"second:MESSAGE"}));
  second.reset();
  lower.reset();
  EXPECT_EQ(SharedTestAccess::serverHandlerCount(*agent), 0);

  std::vector<std::string> dialogCalls;
  auto_ptr<orv::handle> invite = agent->registerDialogRequestHandler(
      "INVITE", [&](auto_ptr<Dialog>, orv::u32, auto_ptr<tree>) { dialogCalls.push_back("invite"); });
  auto_ptr<orv::handle> presence = agent->registerSubscribeRequestHandler(
      "presence", [&](auto_ptr<Dialog>, orv::u32, auto_ptr<tree>) { dialogCalls.push_back("presence"); });
  EXPECT_EQ(agent->referenceCount(), 3u);
}

TEST_F(SipShared, BodyCallbacksReceiveTheBodyOfTheirType) {
  SharedReference agent = makeAgent();
  std::vector<std::string> calls;
  auto_ptr<orv::handle> text_plain = agent->registerBodyCallback(
      "TEXT/plain", [&](auto_ptr<tree> body, const orv::string& type) {
        calls.push_back(text(type) + ":" + text(body->data.ref()));
      });
  auto_ptr<tree> message = requestToAgent("MESSAGE", "Content-Type: text/plain\n");
  (*message)["Body"].data = orv::stable_string("hi there");
  peer->send(std::move(message));
  peer->send(requestToAgent("MESSAGE", "Content-Type: application/json\n"));
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"text/plain:hi there"}));
}

TEST_F(SipShared, ListenersHearEventsNewestFirst) {
  SharedReference agent = makeAgent();
  std::vector<std::string> heard;
  auto listen = [&](const char* name) {
    auto node = orv::make_auto<Shared::Listener>(*agent);
    node->onTransportError = [&heard, name](const Shared::ErrorStack&) { heard.push_back(name); };
    return node;
  };
  auto_ptr<Shared::Listener> a = listen("A");
  auto_ptr<Shared::Listener> b = listen("B");
  auto_ptr<Shared::Listener> c = listen("C");
  EXPECT_EQ(agent->referenceCount(), 4u);
  auto failure = [&] {
    auto info = orv::make_auto<orv::network::sip::layer::abstract_transport::error_info>();
    info->error.add(orv::network::sip::error::domain(), orv::network::sip::error::transport_disconnected, ORV_HERE);
    agent->transportError(std::move(info));
  };
  failure();
  EXPECT_TRUE(heard.empty());
  run();
  EXPECT_EQ(heard, (std::vector<std::string>{"C", "B", "A"}));
  heard.clear();
  b.reset();
  failure();
  // A posted event of a node destroyed before it runs never arrives.
  c.reset();
  run();
  EXPECT_EQ(heard, (std::vector<std::string>{"A"}));
  a.reset();
  EXPECT_EQ(agent->referenceCount(), 1u);
}

TEST_F(SipShared, ChannelAddressesAreDeliveredWhenKnownOrAfterTheLimit) {
  SharedReference agent = makeAgent();
  std::vector<std::string> delivered;
  auto watcher = [&delivered](const Shared::ChannelAddresses& addresses) {
    delivered.push_back(text(addresses.mappedAddress.format()));
  };

  // Unknown: nothing before 30000 ms, the empty record then.
  auto_ptr<orv::handle> waiting = agent->channelAddresses(watcher);
  ASSERT_TRUE(waiting);
  run(29999);
  EXPECT_TRUE(delivered.empty());
  run(1);
  EXPECT_EQ(delivered, (std::vector<std::string>{"(unspecified)"}));

  // A report completes a waiting watch at once; a released watch hears
  // nothing.
  delivered.clear();
  auto_ptr<orv::handle> released = agent->channelAddresses(watcher);
  auto_ptr<orv::handle> watching = agent->channelAddresses(watcher);
  released.reset();
  auto report = orv::make_auto<orv::network::sip::layer::channel_addresses_report>();
  report->mapped = orv::network::address::parse("198.51.100.4:40000", 0);
  agent->transportChannelAddressesChanged(std::move(report));
  run(60000);
  EXPECT_EQ(delivered, (std::vector<std::string>{"198.51.100.4:40000"}));

  // Known: delivered without waiting.
  delivered.clear();
  auto_ptr<orv::handle> known = agent->channelAddresses(watcher);
  run();
  EXPECT_EQ(delivered, (std::vector<std::string>{"198.51.100.4:40000"}));
}

TEST_F(SipShared, ReasonAndWarningTextsAreQuotedAndCheckedWhereTheyEnter) {
  SharedReference agent = makeAgent();
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"Call completed elsewhere", "Reason: SIP;cause=200;text=\"Call completed elsewhere\""},
      {"\"Already quoted\"", "Reason: SIP;cause=200;text=\"Already quoted\""},
      // Single quotes are no quoted-string; quotes inside are escaped.
      {"'single'", "Reason: SIP;cause=200;text=\"'single'\""},
      {"say \"hi\"", "Reason: SIP;cause=200;text=\"say \\\"hi\\\"\""},
      {"\"a\"b\"", "Reason: SIP;cause=200;text=\"\\\"a\\\"b\\\"\""},
      {"", "Reason: SIP;cause=200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto_ptr<tree> request = requestToPeer("CANCEL");
    agent->addReason(*request, Reason{"SIP", "200", c.text});
    const std::string wire = wireText(*request);
    EXPECT_NE(wire.find(std::string(c.line) + "\n"), std::string::npos) << wire;
  }

  auto_ptr<tree> request = requestToPeer("BYE");
  const std::string before = wireText(*request);
  EXPECT_THROW(agent->addReason(*request, Reason{"SIP", "200", "bad\r\nX-Injected: 1"}), orv::general_exception);
  EXPECT_THROW(agent->addReason(*request, Reason{"SIP\n", "200", "fine"}), orv::general_exception);
  EXPECT_THROW(agent->addWarning(*request, Warning{399, "bad\nX-Injected: 1"}), orv::general_exception);
  EXPECT_EQ(wireText(*request), before) << "a refused text leaves the message as it was";

  agent->addWarning(*request, Warning{});
  EXPECT_EQ(request->child("Headers").child("Warning-List").children.size(), 0);
  agent->addWarning(*request, Warning{0, "text without code"});
  agent->addWarning(*request, Warning{399, "say \"bye\""});
  const tree& warnings = request->child("Headers").child("Warning-List");
  ASSERT_EQ(warnings.children.size(), 2);
  EXPECT_EQ(attributeOf(*warnings.children[0], "code"), "0");
  EXPECT_EQ(attributeOf(*warnings.children[1], "phrase"), "say \"bye\"");
}

TEST_F(SipShared, TheCoreOutlivesItsHoldersAndDetachesWhatItLeaves) {
  SharedReference agent = makeAgent();
  Shared* core = agent.get();

  SharedTestAccess::addDialog(*core, "C1", "Local", "Remote");
  auto dialog = orv::make_auto<Dialog>(*core, "c1localremote");
  SharedTestAccess::findDialog(*core, "c1localremote")->owner = dialog.get();
  EXPECT_EQ(text(core->dialogCallId(*dialog)), "C1");
  EXPECT_EQ(text(core->dialogLocalTag(*dialog)), "Local");
  EXPECT_EQ(text(core->dialogRemoteTag(*dialog)), "Remote");

  // A request of the dialog, a request in flight, a dialog-creating
  // request, a body callback with a delivery queued: their handles
  // outlive the core.
  auto inDialog = orv::make_auto<Shared::ClientRequestId>(*core, dialog.get());
  SharedTestAccess::findDialog(*core, "c1localremote")->clientRequestIds.push_back(inDialog.get());
  ResponseLog user;
  auto_ptr<Shared::ClientRequestId> request =
      core->writeClientRequest(RouteSet(), requestToPeer("INFO"), fixedCSeq(1), user.responses(), user.errors());
  auto creating = orv::make_auto<CreateDialogRequestId>(*core);
  SharedTestAccess::addDialogCreatingRequest(*core, *creating, 999);
  std::vector<std::string> bodies;
  auto_ptr<orv::handle> bodyCallback =
      core->registerBodyCallback("text/plain", [&](auto_ptr<tree>, const orv::string&) { bodies.push_back("body"); });
  EXPECT_EQ(core->referenceCount(), 3u);
  auto_ptr<tree> message = requestToAgent("MESSAGE", "Content-Type: text/plain\n");
  (*message)["Body"].data = orv::stable_string("queued");
  peer->send(std::move(message));
  dispatchUntil(*core, "Sip::Shared::scheduleBodyCallbacks");
  EXPECT_EQ(peer->methods(), "INFO");  // held by the peer: in flight

  // The creator lets go; the dialog keeps the core until it has closed.
  agent.reset();
  dialog.reset();
  EXPECT_EQ(core->referenceCount(), 1u);
  EXPECT_EQ(SharedTestAccess::dialogCount(*core), 0);
  // The last holder goes with the delivery still queued: the core is
  // destroyed during the release, and the delivery never runs.
  bodyCallback.reset();
  EXPECT_EQ(agentTransport.use_count(), 1) << "the core's transaction layer is gone";
  run();
  EXPECT_TRUE(bodies.empty());

  // Detached handles touch nothing of the destroyed core when released.
  inDialog.reset();
  request.reset();
  creating.reset();
  peer->answerHeld(0, "200", "OK");
  run(40000);
  EXPECT_TRUE(user.seen.empty());
}

}  // namespace
}  // namespace Sip::Testing
