// The media session's offer/answer machine: every operation in every state
// (glare included), requests held during a transaction and applied after
// it, hold directions of answers (RFC 3264 section 8.4, RFC 6337), early
// sessions and session versions. Two sessions negotiate with each other
// over fake networks, in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_StreamSharedState.h"
#include "orv_message_loop.h"
#include "orv_sdp_writer.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using Rtp::HoldState;
using Rtp::Session;
using Rtp::Doubles::Mode;
using OaState = Session::State;
using OaVerdict = Session::TheirOfferVerdict;
using OaDir = orv::sdp::direction;
namespace ts = orv::testing_support;

// One session of a call with its own network factory and counters of the
// owner's messages.
struct OaParty {
  OaParty(Rtp::Direction direction, u32 desired = Rtp::DesiredMedia::Audio)
      : factory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>()) {
    auto context = Rtp::Doubles::tableContext();
    context->setNetworkFactory(factory);
    session = Session::create(context, 1, Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled),
                              direction, {}, desired, nullptr, "Oa");
    armStateMessage();
    armHoldMessage();
  }
  void armStateMessage() {
    session->setStateChangedMessage(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] {
      ++stateMessages;
      armStateMessage();
    })));
  }
  void armHoldMessage() {
    session->setHoldStateChangedMessage(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] {
      ++holdMessages;
      armHoldMessage();
    })));
  }
  Session* operator->() const { return session.get(); }

  std::shared_ptr<Rtp::Doubles::FakeNetworkFactory> factory;
  std::unique_ptr<Session> session;
  int stateMessages = 0;
  int holdMessages = 0;
};

struct OaCall : ::testing::Test {
  void settle() { clock.run_for(0); }

  // The offerer's offer out, answered by `answerer` (which concludes its
  // early session and hands its answer over).
  void negotiate(OaParty& offerer, OaParty& answerer) {
    const orv::sdp::session_description offer = offerer->ourDescription();
    ASSERT_EQ(answerer->processTheirOffer(offer), OaVerdict::Accepted);
    settle();
    ASSERT_EQ(answerer->state(), OaState::OurAnswerReady);
    answerer->concludeEarlySession(true);
    std::unique_ptr<orv::sdp::session_description> answer = answerer->takeOurAnswer();
    ASSERT_TRUE(answer);
    offerer->processTheirAnswer(offer, *answer);
    settle();
  }

  // A session of the caller in `wanted`, reached the way a call gets there.
  std::unique_ptr<OaParty> caller(OaState wanted) {
    auto party = std::make_unique<OaParty>(Rtp::Direction::Outgoing);
    OaParty& a = *party;
    switch (wanted) {
      case OaState::NotInitialized: break;
      case OaState::PreparingOurOffer:
        a.factory->preparing = true;
        a->prepareOurOffer();
        break;
      case OaState::PreparingOurAnswer:
        a.factory->preparing = true;
        a->processTheirOffer(peerOffer());
        break;
      case OaState::OurOfferChanged: a->prepareOurOffer(); break;
      case OaState::OurAnswerReady: a->processTheirOffer(peerOffer()); break;
      case OaState::NotInTransaction:
      case OaState::Error: {
        a->prepareOurOffer();
        settle();
        OaParty b(Rtp::Direction::Incoming);
        negotiate(a, b);
        if (wanted == OaState::Error) a->addError("RTP", 0, "first");
        break;
      }
    }
    settle();
    EXPECT_EQ(a->state(), wanted);
    return party;
  }

  // An offer of another session (a fresh one each time, so never equal to
  // the one before).
  orv::sdp::session_description peerOffer() {
    OaParty peer(Rtp::Direction::Outgoing);
    peer->prepareOurOffer();
    settle();
    return peer->ourDescription();
  }

  orv::message_loop loop;
  ts::virtual_clock clock;
};

std::string oaStateName(OaState state) { return ts::std_text(Session::stateText(state)); }

// Every operation of the owner in every state: the state right after it
// and whether the error stack grew. Glare (their offer while ours is being
// prepared or is out) is refused without Error, so the call goes on.
TEST_F(OaCall, TransitionTable) {
  struct Operation {
    const char* name;
    std::function<void(OaCall&, OaParty&)> run;
  };
  const std::vector<Operation> operations = {
      {"prepareOurOffer", [](OaCall&, OaParty& a) { a->prepareOurOffer(); }},
      {"forceOurOffer", [](OaCall&, OaParty& a) { a->forceOurOffer(); }},
      {"processTheirOffer", [](OaCall& t, OaParty& a) { a->processTheirOffer(t.peerOffer()); }},
      {"processTheirAnswer",
       [](OaCall& t, OaParty& a) {
         if (a->state() != OaState::OurOfferChanged) {
           a->processTheirAnswer(a->ourDescription(), t.peerOffer());
           return;
         }
         // A real answer to the offer that is out.
         OaParty b(Rtp::Direction::Incoming);
         ASSERT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Accepted);
         t.settle();
         b->concludeEarlySession(true);
         a->processTheirAnswer(a->ourDescription(), *b->takeOurAnswer());
       }},
      {"ourOfferFailed", [](OaCall&, OaParty& a) { a->ourOfferFailed(a->ourDescription()); }},
      {"takeOurAnswer concluded",
       [](OaCall&, OaParty& a) {
         a->concludeEarlySession(true);
         a->takeOurAnswer();
       }},
      {"setDesiredMedia",
       [](OaCall&, OaParty& a) { a->setDesiredMedia(Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::TextMessage); }},
  };
  constexpr OaState NI = OaState::NotInitialized, PO = OaState::PreparingOurOffer, PA = OaState::PreparingOurAnswer,
                  OC = OaState::OurOfferChanged, OA = OaState::OurAnswerReady, NT = OaState::NotInTransaction,
                  ER = OaState::Error;
  struct Row {
    OaState from;
    OaState next[7];    // per operation, in the order above
    bool report[7];   // the error stack grew (wrong-state report)
  };
  const Row rows[] = {
      // Taking an answer that never was still ends the transaction; the
      // requests then applied build the missing network (a new offer).
      {NI, {PO, PO, PA, ER, NT, PO, NI}, {0, 0, 0, 1, 0, 0, 0}},
      {PO, {PO, PO, PO, ER, NT, NT, PO}, {0, 0, 0, 1, 0, 0, 0}},
      {PA, {PA, PA, PA, ER, NT, NT, PA}, {0, 0, 0, 1, 0, 0, 0}},
      {OC, {OC, OC, OC, NT, NT, NT, OC}, {0, 0, 0, 0, 0, 0, 0}},
      {OA, {OA, OA, PA, ER, NT, NT, OA}, {0, 0, 0, 1, 0, 0, 0}},
      {NT, {PO, PO, PA, ER, NT, NT, PO}, {0, 0, 0, 1, 0, 0, 0}},
      {ER, {ER, ER, ER, ER, NT, NT, ER}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    for (size_t op = 0; op < operations.size(); ++op) {
      SCOPED_TRACE(oaStateName(row.from) + " x " + operations[op].name);
      std::unique_ptr<OaParty> a = caller(row.from);
      const i32 errorsBefore = (*a)->errors().size();
      operations[op].run(*this, *a);
      EXPECT_EQ(oaStateName((*a)->state()), oaStateName(row.next[op]));
      EXPECT_EQ((*a)->errors().size() - errorsBefore, row.report[op] ? 1 : 0);
      // Whatever happened, the session goes on without crashing.
      settle();
      clock.run_for(1000);
    }
  }
}

TEST_F(OaCall, GlareIsRefusedAndOurOfferStaysOut) {
  ts::incident_log log;
  for (const OaState state : {OaState::PreparingOurOffer, OaState::OurOfferChanged}) {
    SCOPED_TRACE(oaStateName(state));
    std::unique_ptr<OaParty> a = caller(state);
    const orv::sdp::session_description ours = (*a)->ourDescription();
    EXPECT_EQ((*a)->processTheirOffer(peerOffer()), OaVerdict::Glare);
    EXPECT_EQ((*a)->state(), state);
    EXPECT_TRUE((*a)->errors().empty());
    EXPECT_TRUE((*a)->ourDescription() == ours) << "our offer is untouched";
  }
  log.deliver();
  ASSERT_FALSE(log.with_message("Cannot start/update RTP session.").empty());
  EXPECT_EQ(ts::incident_log::attribute(*log.with_message("Cannot start/update RTP session.").front(), "Reason"),
            "glare");
}

// The wrong-state report leaves one record; Error then records nothing more.
TEST_F(OaCall, AnswerOutsideOurOfferIsOneWrongStateRecord) {
  std::unique_ptr<OaParty> a = caller(OaState::NotInTransaction);
  (*a)->processTheirAnswer((*a)->ourDescription(), peerOffer());
  (*a)->processTheirAnswer((*a)->ourDescription(), peerOffer());
  EXPECT_EQ((*a)->processTheirOffer(peerOffer()), OaVerdict::WrongState);
  ASSERT_EQ((*a)->errors().size(), 1);
  EXPECT_EQ(ts::std_text((*a)->errors()[0].domain), "GENERIC");
  EXPECT_EQ((*a)->errors()[0].code, 2u);
  EXPECT_EQ(ts::std_text((*a)->errors()[0].message), "Unexpected state.");
}

// A hold request during a transaction waits for its end; outside one it
// leads to a new offer at once, carrying the held direction.
TEST_F(OaCall, HoldWaitsForTheTransactionAndTravelsInTheNextOffer) {
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  a->prepareOurOffer();
  settle();
  negotiate(a, b);
  ASSERT_EQ(a->state(), OaState::NotInTransaction);
  ASSERT_TRUE(a->audio().info());

  a->setHoldState(HoldState::Held);
  EXPECT_EQ(a->state(), OaState::PreparingOurOffer);
  EXPECT_EQ(a->audio().info()->ourHoldState, HoldState::Held) << "the stream takes the hold state at once";
  settle();
  ASSERT_EQ(a->state(), OaState::OurOfferChanged);
  EXPECT_EQ(a.holdMessages, 1);
  const orv::sdp::session_description& held = a->ourDescription();
  const i32 audioLine = static_cast<i32>(a->audio().info()->mediaIndex);
  EXPECT_EQ(held.media[audioLine]->attributes.direction, OaDir::sendonly);
  a->setHoldState(HoldState::Held);
  EXPECT_EQ(a.holdMessages, 1) << "the same request again changes nothing";

  // Resumed while the held offer is out: only the pending value moves.
  a->setHoldState(HoldState::Active);
  settle();
  EXPECT_EQ(a.holdMessages, 2);
  EXPECT_EQ(a->holdState().ours, HoldState::Held);
  EXPECT_EQ(a->pendingHoldState(), HoldState::Active);
  EXPECT_EQ(a->state(), OaState::OurOfferChanged);

  // Their answer to the held offer says recvonly and marks them held by us.
  const orv::sdp::session_description heldOffer = a->ourDescription();
  ASSERT_EQ(b->processTheirOffer(heldOffer), OaVerdict::Accepted);
  settle();
  const orv::sdp::session_description* answer = b->storedAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->media[audioLine]->attributes.direction, OaDir::recvonly);
  std::unique_ptr<orv::sdp::session_description> taken = b->takeOurAnswer();
  ASSERT_TRUE(taken);

  a->processTheirAnswer(heldOffer, *taken);
  EXPECT_EQ(a->state(), OaState::PreparingOurOffer) << "the pending resume starts the next offer at once";
  EXPECT_EQ(a->holdState().ours, HoldState::Active);
  settle();
  ASSERT_EQ(a->state(), OaState::OurOfferChanged);
  EXPECT_EQ(a->ourDescription().media[audioLine]->attributes.direction, OaDir::sendrecv);
}

TEST_F(OaCall, DesiredMediaChangeWaitsForTheAnswerToBeTaken) {
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  a->prepareOurOffer();
  settle();
  ASSERT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Accepted);
  settle();
  ASSERT_EQ(b->state(), OaState::OurAnswerReady);

  const u32 more = Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::IncomingVideo;
  b->setDesiredMedia(more);
  EXPECT_EQ(b->desiredMedia(), Rtp::DesiredMedia::Audio);
  EXPECT_EQ(b->pendingDesiredMedia(), more);
  // Before the early session is concluded the answer can be sent again.
  auto first = b->takeOurAnswer();
  auto second = b->takeOurAnswer();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(b->state(), OaState::OurAnswerReady);

  b->concludeEarlySession(true);
  ASSERT_TRUE(b->takeOurAnswer());
  EXPECT_EQ(b->desiredMedia(), more);
  EXPECT_EQ(b->state(), OaState::PreparingOurOffer);
  EXPECT_FALSE(b->storedAnswer());
}

// RFC 3264 section 8.4 and RFC 6337 section 5: the answerer's direction by
// the offered one and by whether the answerer itself holds.
TEST(RtpSessionDirections, AnswerDirectionTable) {
  struct Case {
    OaDir theirs;
    HoldState ours;
    OaDir answer;
  };
  const Case cases[] = {
      {OaDir::sendrecv, HoldState::Active, OaDir::sendrecv}, {OaDir::sendonly, HoldState::Active, OaDir::recvonly},
      {OaDir::recvonly, HoldState::Active, OaDir::sendonly}, {OaDir::inactive, HoldState::Active, OaDir::inactive},
      {OaDir::sendrecv, HoldState::Held, OaDir::sendonly},   {OaDir::sendonly, HoldState::Held, OaDir::inactive},
      {OaDir::recvonly, HoldState::Held, OaDir::inactive},   {OaDir::inactive, HoldState::Held, OaDir::inactive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.theirs) << " held " << static_cast<int>(c.ours));
    EXPECT_EQ(Session::answerDirection(c.theirs, c.ours), c.answer);
  }
}

TEST(RtpSessionDirections, TheirDirectionFallsBackAsRfc3264Says) {
  struct Case {
    OaDir session;
    OaDir media;
    const char* address;
    OaDir expected;
  };
  const Case cases[] = {
      {OaDir::none, OaDir::none, "192.0.2.5", OaDir::sendrecv},
      {OaDir::sendonly, OaDir::none, "192.0.2.5", OaDir::sendonly},  // session level applies to the line
      {OaDir::sendonly, OaDir::recvonly, "192.0.2.5", OaDir::recvonly},
      {OaDir::none, OaDir::none, "0.0.0.0", OaDir::sendonly},  // RFC 2543 hold
      {OaDir::none, OaDir::inactive, "0.0.0.0", OaDir::inactive},
  };
  for (const Case& c : cases) {
    orv::sdp::session_description theirs;
    theirs.attributes.direction = c.session;
    auto media = orv::make_auto<orv::sdp::media_description>();
    media->attributes.direction = c.media;
    auto connection = orv::sdp::new_connection();
    connection->address = c.address;
    media->connections.push_back(std::move(connection));
    theirs.media.push_back(std::move(media));
    EXPECT_EQ(Session::theirDirection(theirs, 0), c.expected) << c.address;
  }
}

// An answerer that holds answers a sendrecv offer with sendonly and a
// sendonly (hold) offer with inactive; every description we produce counts
// the session version up by one.
TEST_F(OaCall, HoldingAnswererAndSessionVersions) {
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  b->setHoldState(HoldState::Held);  // applied at once before the first transaction
  a->prepareOurOffer();
  settle();
  const u32 firstOffer = a->sessionVersion();
  ASSERT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Accepted);
  settle();
  ASSERT_TRUE(b->storedAnswer());
  EXPECT_EQ(b->storedAnswer()->media[0]->attributes.direction, OaDir::sendonly);
  const u32 firstAnswer = b->sessionVersion();
  EXPECT_EQ(ts::std_text(b->storedAnswer()->origin.session_version), std::to_string(firstAnswer));
  b->concludeEarlySession(true);
  a->processTheirAnswer(a->ourDescription(), *b->takeOurAnswer());
  settle();
  ASSERT_EQ(a->state(), OaState::NotInTransaction);
  EXPECT_EQ(a->holdState().theirs, HoldState::Held) << "their sendonly answer means they hold us";

  a->setHoldState(HoldState::Held);
  settle();
  ASSERT_EQ(a->state(), OaState::OurOfferChanged);
  EXPECT_EQ(a->sessionVersion(), firstOffer + 1);
  ASSERT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Accepted);
  settle();
  ASSERT_TRUE(b->storedAnswer());
  EXPECT_EQ(b->storedAnswer()->media[0]->attributes.direction, OaDir::inactive);
  EXPECT_EQ(b->sessionVersion(), firstAnswer + 1);

  // The same offer again while the answer waits is not a new offer.
  EXPECT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Unchanged);
}

TEST_F(OaCall, ProvisionalAnswerKeepsOurOfferOut) {
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  a->prepareOurOffer();
  settle();
  const orv::sdp::session_description offer = a->ourDescription();
  ASSERT_EQ(b->processTheirOffer(offer), OaVerdict::Accepted);
  settle();
  auto early = b->takeOurAnswer();
  ASSERT_TRUE(early);
  a->processTheirAnswer(offer, *early, {false, false});
  EXPECT_EQ(a->state(), OaState::OurOfferChanged);
  EXPECT_FALSE(a->audio().isEarlySessionConcluded());
  a->processTheirAnswer(offer, *early, {true, true});
  EXPECT_EQ(a->state(), OaState::NotInTransaction);
  EXPECT_TRUE(a->audio().isEarlySessionConcluded());
  EXPECT_TRUE(a->errors().empty());
}

bool oaHasZrtpHash(const orv::sdp::media_description& media) {
  for (const orv::string& attribute : media.attributes.other) {
    if (ts::std_text(attribute).rfind("zrtp-hash:", 0) == 0) return true;
  }
  return false;
}

// Our answer announces ZRTP only on the lines where their offer did, and
// the network that starts learns their hash of a version-1.10 Hello, the
// one version our engine can compare.
TEST_F(OaCall, AnswerKeepsZrtpHashOnlyWhereOffered) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    OaParty a(Rtp::Direction::Outgoing);
    auto context = Rtp::Doubles::tableContext();
    context->setNetworkFactory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>());
    auto b =
        Session::create(context, 2, Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::BestEffort),
                        Rtp::Direction::Incoming, {}, Rtp::DesiredMedia::Audio, nullptr, "Zrtp");
    a->prepareOurOffer();
    settle();
    orv::sdp::session_description offer = a->ourDescription();
    const std::string hash = "zrtp-hash:1.10 " + std::string(64, 'A');
    const std::string later = "zrtp-hash:1.20 " + std::string(64, 'B');
    for (auto& media : offer.media) {
      media->attributes.other.clear();
      if (offered) {
        media->attributes.other.push_back(orv::string(orv::string_const_ref(later.data(), 79)));
        media->attributes.other.push_back(orv::string(orv::string_const_ref(hash.data(), 79)));
      }
    }
    ASSERT_EQ(b->processTheirOffer(offer), OaVerdict::Accepted);
    settle();
    ASSERT_TRUE(b->storedAnswer());
    EXPECT_EQ(oaHasZrtpHash(*b->storedAnswer()->media[0]), offered);
    b->concludeEarlySession(true);
    ASSERT_TRUE(b->takeOurAnswer());
    settle();
    const auto* network = dynamic_cast<const Rtp::Doubles::FakeNetwork*>(b->audio().network());
    ASSERT_TRUE(network);
    ASSERT_FALSE(network->calls.empty());
    EXPECT_EQ(ts::std_text(network->calls.back().theirZrtpHash), offered ? hash.substr(10) : "");
  }
}

// With the WMS semantic an answer names our media stream, and our sources
// only while we do not hold.
TEST_F(OaCall, AnswerNamesOurSourcesOnlyWhileActive) {
  for (const HoldState hold : {HoldState::Active, HoldState::Held}) {
    SCOPED_TRACE(ts::std_text(Rtp::holdStateText(hold)));
    OaParty a(Rtp::Direction::Outgoing);
    auto context = Rtp::Doubles::tableContext();
    context->setNetworkFactory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>());
    auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
    settings->EnableWmsSemantic = true;
    auto b = Session::create(context, 2, std::move(settings), Rtp::Direction::Incoming, {}, Rtp::DesiredMedia::Audio,
                             nullptr, "Wms");
    b->setHoldState(hold);
    a->prepareOurOffer();
    settle();
    ASSERT_EQ(b->processTheirOffer(a->ourDescription()), OaVerdict::Accepted);
    settle();
    const orv::sdp::session_description* answer = b->storedAnswer();
    ASSERT_TRUE(answer);
    const orv::sdp::group* wms = answer->attributes.msid_semantics.find("WMS");
    ASSERT_TRUE(wms);
    EXPECT_EQ(wms->ids.size(), 1);
    const auto& sources = answer->media[0]->attributes.ssrcs;
    ASSERT_EQ(sources.size(), hold == HoldState::Active ? 1 : 0);
    if (sources.size() == 1) {
      EXPECT_EQ(ts::std_text(sources.entries[0].description.cname), "table@example.invalid");
      EXPECT_EQ(ts::std_text(sources.entries[0].ssrc), std::to_string(b->audio().source().ssrc));
    }
  }
}

std::vector<std::string> oaInlineKeys(const orv::sdp::session_description& description) {
  const std::string text = ts::std_text(orv::sdp::write(description));
  std::vector<std::string> keys;
  for (size_t at = text.find("inline:"); at != std::string::npos; at = text.find("inline:", at + 1)) {
    const size_t end = text.find_first_of("|\r\n ", at + 7);
    keys.push_back(text.substr(at + 7, end - at - 7));
  }
  return keys;
}

// Offers and answers are logged whole, but never their SDES keys.
TEST_F(OaCall, LoggedDescriptionsCarryNoKeys) {
  ts::incident_log log;
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  a->prepareOurOffer();
  settle();
  const orv::sdp::session_description offer = a->ourDescription();
  negotiate(a, b);
  a->ourOfferFailed(offer);
  std::vector<std::string> keys = oaInlineKeys(offer);
  for (const std::string& key : oaInlineKeys(a->ourDescription())) keys.push_back(key);
  ASSERT_GE(keys.size(), 2u);
  log.deliver();
  std::string logged;
  for (const auto& entry : log.entries) {
    orv::string text;
    logged += ts::std_text(entry->format(text));
  }
  EXPECT_NE(logged.find("Their Answer"), std::string::npos);
  EXPECT_NE(logged.find("inline:********"), std::string::npos);
  for (const std::string& key : keys) {
    ASSERT_GE(key.size(), 20u);
    EXPECT_EQ(logged.find(key), std::string::npos) << key;
  }
}

// The tick paces ICE checks, turns the agent's wish for an updated offer
// into one only outside a transaction, and passes on the peer's key-frame
// requests.
TEST_F(OaCall, TickAnnouncesIceResultsAndKeyFrames) {
  OaParty a(Rtp::Direction::Outgoing);
  OaParty b(Rtp::Direction::Incoming);
  Session::Ice& ice = a->iceAgent();
  a->prepareOurOffer();
  settle();
  ice.requestUpdatedOffer();
  clock.run_for(400);
  EXPECT_TRUE(ice.updateOurOffer()) << "not while our offer is out";
  negotiate(a, b);
  ASSERT_EQ(a->state(), OaState::NotInTransaction);
  // Their answer carries no candidates, so the agent was reset; the wish
  // comes again as a concluding stream would raise it.
  ice.requestUpdatedOffer();
  const u32 version = a->sessionVersion();
  clock.run_for(200);
  EXPECT_FALSE(ice.updateOurOffer());
  EXPECT_EQ(a->state(), OaState::OurOfferChanged);
  EXPECT_EQ(a->sessionVersion(), version + 1);

  int keyFrames = 0;
  a->setKeyFrameRequestMessage(orv::make_fun_message(ORV_HERE, orv::callback<void()>([&keyFrames] { ++keyFrames; })));
  clock.run_for(200);
  EXPECT_EQ(keyFrames, 0);
  {
    std::lock_guard hold(a->video().sharedState()->lock);
    a->video().sharedState()->peerRequestedKeyFrame = true;
  }
  clock.run_for(200);
  EXPECT_EQ(keyFrames, 1);
}

}  // namespace
