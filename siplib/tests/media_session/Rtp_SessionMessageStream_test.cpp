// The text-message stream over a real MSRP session behind a scripted relay
// and peer on an in-memory stream: connecting, sending one item at a time,
// reports as results, reassembly of received messages and transfers, the
// cap on concurrent incoming ones, stopping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Msrp_Core.h"
#include "Msrp_ScriptedRelay.h"
#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_message_loop.h"
#include "orv_net_connection2.h"
#include "orv_sdp_parser.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using orv::u64;
using Rtp::Session;
using Rtp::Doubles::Mode;
namespace ts = orv::testing_support;
using State = Msrp::Core::PrivateSession::State;

constexpr const char* kStreamPeer = Msrp::Testing::ScriptedRelay::kPeerUri;

// A transfer that sends its message in two parts ("first", then "second").
class CountedTransfer final : public Msrp::Core::OutgoingTransfer {
 public:
  CountedTransfer(const char* id, u32 state) : id_(id), state_(state) {}
  u32 state() const override { return state_; }
  bool isPending() const override { return false; }
  orv::string messageId() const override { return id_; }
  Msrp::Core::Chunk nextChunk() override {
    Msrp::Core::Chunk chunk;
    chunk.messageId = id_;
    (void)chunk.contentType.parse("application/octet-stream");
    chunk.body = state_ == 0 ? "first" : "second";
    chunk.start = state_ == 0 ? 0 : 5;
    chunk.total = 11;
    chunk.continuation = state_ == 0 ? Msrp::Core::Continuation::More : Msrp::Core::Continuation::Last;
    return chunk;
  }
  void advance() override { state_ = 1; }
  void complete() override { state_ = 2; }
  void fail() override { failed = true; }
  bool failed = false;

 private:
  orv::string id_;
  u32 state_;
};

class KeepAllFactory final : public Msrp::BinaryMessage::TransferFactory {
 public:
  class Stored final : public Msrp::BinaryMessage::IncomingTransfer {
   public:
    void addChunk(const Msrp::Core::Chunk& chunk) override {
      complete_ = chunk.continuation == Msrp::Core::Continuation::Last;
    }
    bool isComplete() const override { return complete_; }
    bool isFailed() const override { return false; }

   private:
    bool complete_ = false;
  };
  std::unique_ptr<Msrp::BinaryMessage::IncomingTransfer> create(const Msrp::Core::Chunk&) override {
    return std::make_unique<Stored>();
  }
};

std::unique_ptr<Session::MessageStream::Info> theirInfo(int answeredByUs, const char* uri) {
  auto info = std::make_unique<Session::MessageStream::Info>();
  info->answeredByUs = answeredByUs;
  EXPECT_TRUE(Msrp::Core::parsePath(uri, info->theirPath));
  return info;
}

struct MessagingSession {
  MessagingSession() {
    auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
    settings->Msrp.ContentTypes = {"text/plain", "message/cpim"};
    settings->Msrp.MaxTextMessageSizeInBytes = 64;
    context = Rtp::Doubles::tableContext();
    session = Session::create(context, 1, std::move(settings), Rtp::Direction::Outgoing, {},
                              Rtp::DesiredMedia::TextMessage, &relay.userAgent(), "Text");
    session->textMessageCreateTransport();
    relay.pump();
    session->setState(Session::State::NotInTransaction);
  }
  Msrp::Core::PrivateSession& transport() { return *session->messages().transport(); }
  // Passive start, bound by the peer's empty SEND.
  void establish() {
    session->updateTextMessageStream(theirInfo(1, kStreamPeer));
    relay.deliver(relay.peerSend(transport(), "bind", ""));
    ASSERT_EQ(transport().state(), State::Established);
  }
  // The Message-IDs of the SENDs our side wrote since the last look
  // ("<id>+" for a chunk with more to come); responses are left out.
  std::vector<std::string> sentIds() {
    std::vector<std::string> out;
    for (const auto& message : relay.takeWritten()) {
      const Msrp::Core::Request* request = message->asRequest();
      if (request == nullptr || request->method.ref() != "SEND") continue;
      out.push_back(ts::std_text(request->messageId) +
                    (request->continuation == Msrp::Core::Continuation::More ? "+" : ""));
    }
    return out;
  }
  // The status codes of the responses our side wrote since the last look.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& message : relay.takeWritten()) {
      if (const Msrp::Core::Response* response = message->asResponse()) out.push_back(ts::std_text(response->statusCode));
    }
    return out;
  }
  std::vector<std::string> results() {
    std::vector<std::string> out;
    while (auto r = session->takeTextMessageResult()) {
      out.push_back(ts::std_text(r->messageId) + (r->success ? " ok " : " failed ") + std::to_string(r->code));
    }
    return out;
  }
  void queue(const char* id) {
    auto message = std::make_unique<Msrp::Core::OutgoingMessage>();
    message->messageId = id;
    message->contentType = "text/plain";
    message->body.append(reinterpret_cast<const orv::u8*>("Hi"), 2);
    session->queueTextMessage(std::move(message));
  }
  void peer(const std::string& id, const std::string& body, orv::i64 start, char flag,
            const char* type = "text/plain") {
    relay.deliver(relay.peerSend(transport(), id, body, start, -1, flag, type));
  }

  orv::message_loop loop;
  Msrp::Testing::ScriptedRelay relay;
  std::shared_ptr<Rtp::Context> context;
  std::unique_ptr<Session> session;
};

TEST(RtpMessageStream, ConnectsByRoleAndOnlyForANewPath) {
  MessagingSession passive;
  ASSERT_EQ(passive.transport().acceptTypes.size(), 2);
  EXPECT_TRUE(passive.transport().acceptTypes[1].subtype_is("cpim"));
  passive.session->updateTextMessageStream(theirInfo(1, kStreamPeer));
  EXPECT_EQ(passive.transport().state(), State::Listening);
  passive.relay.pump();
  EXPECT_TRUE(passive.sentIds().empty());

  MessagingSession active;
  active.session->updateTextMessageStream(theirInfo(0, kStreamPeer));
  active.relay.pump();
  EXPECT_EQ(active.transport().state(), State::Connecting);
  ASSERT_EQ(active.sentIds().size(), 1u) << "the binding SEND";
  active.session->updateTextMessageStream(theirInfo(0, kStreamPeer));
  active.relay.pump();
  EXPECT_TRUE(active.sentIds().empty()) << "same path: the connection stays";
  active.session->updateTextMessageStream(theirInfo(0, "msrp://192.0.2.9:7001/b;tcp"));
  active.relay.pump();
  EXPECT_EQ(active.sentIds().size(), 1u);
}

TEST(RtpMessageStream, OneItemInFlightAndReportsBecomeResults) {
  MessagingSession s;
  s.queue("m1");
  s.queue("m2");
  s.session->queueTransfer(std::make_unique<CountedTransfer>("f1", 0));
  s.relay.pump();
  EXPECT_TRUE(s.sentIds().empty()) << "nothing goes out before the transport is established";
  s.establish();
  s.relay.pump();
  EXPECT_EQ(s.sentIds(), (std::vector<std::string>{"m1", "f1+"}));

  // A 200 response only says the relay took it; the REPORT decides.
  s.relay.deliver(s.relay.peerReport(s.transport(), "m1", 200));
  s.relay.deliver(s.relay.peerReport(s.transport(), "f1", 200));  // state 0: advanced, no result yet
  EXPECT_EQ(s.sentIds(), (std::vector<std::string>{"m2", "f1"}));
  s.relay.deliver(s.relay.peerReport(s.transport(), "m2", 403));
  s.relay.deliver(s.relay.peerReport(s.transport(), "f1", 200));  // state 1: completed
  EXPECT_EQ(s.results(), (std::vector<std::string>{"m1 ok 0", "m2 failed 4", "f1 ok 0"}));

  // A failure response for the SEND fails the message without a REPORT.
  s.queue("m3");
  s.relay.pump();
  std::vector<orv::auto_ptr<Msrp::Core::Message>> written = s.relay.takeWritten();
  ASSERT_EQ(written.size(), 1u);
  s.relay.deliver(Msrp::Testing::ScriptedRelay::responseTo(*written[0], "481 Session Does Not Exist"));
  EXPECT_EQ(s.results(), (std::vector<std::string>{"m3 failed 4"}));
}

TEST(RtpMessageStream, StoppingFailsWaitingItemsAndDeliversPartialMessages) {
  MessagingSession s;
  s.establish();
  s.peer("in1", "Hello, ", 1, '+');
  s.queue("m1");
  s.queue("m2");
  auto transfer = std::make_unique<CountedTransfer>("f1", 0);
  CountedTransfer* raw = transfer.get();
  s.session->queueTransfer(std::move(transfer));
  s.session->stopTextMessageStream();
  EXPECT_EQ(s.results(), (std::vector<std::string>{"m1 failed 2", "m2 failed 2", "f1 failed 2"}));
  EXPECT_FALSE(raw == nullptr);
  auto partial = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete);
  EXPECT_EQ(partial->body.size(), 7);

  // A refusing answer fails what is queued with code 3.
  s.queue("m3");
  s.session->textMessageStreamRefused();
  EXPECT_EQ(s.results(), (std::vector<std::string>{"m3 failed 3"}));
}

TEST(RtpMessageStream, ReassemblyLimitsAndRefusals) {
  MessagingSession s;
  s.establish();
  s.peer("a", "Hel", 1, '+');
  s.peer("b", std::string(70, 'x'), 1, '$', "TEXT/plain");  // over the 64-byte limit
  s.peer("a", "lo", 4, '$');
  s.peer("w", "whole", 0, '$');             // no Byte-Range: the whole message
  s.peer("f", "CPIM", 1, '+', "message/cpim");  // no transfer factory
  auto message = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->complete);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->body.data()), 5), "Hello");
  auto whole = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(whole);
  EXPECT_EQ(ts::std_text(whole->messageId), "w");
  EXPECT_FALSE(s.session->takeReceivedTextMessage()) << "the oversized message is dropped";
  s.answers();
  // Later chunks of the dropped and the refused message get 413.
  s.peer("b", "x", 71, '$');
  s.peer("f", "more", 5, '$', "message/cpim");
  EXPECT_EQ(s.answers(), (std::vector<std::string>{"413", "413"}));
}

// A peer may open at most 16 incoming messages and transfers at once; the
// 17th is refused, and a finished one makes room again.
TEST(RtpMessageStream, ConcurrentIncomingAreCapped) {
  MessagingSession s;
  s.context->setBinaryTransferFactory(std::make_unique<KeepAllFactory>());
  s.establish();
  for (int i = 0; i < 12; ++i) s.peer("t" + std::to_string(i), "x", 1, '+');
  for (int i = 0; i < 4; ++i) s.peer("b" + std::to_string(i), "x", 1, '+', "message/cpim");
  s.peer("t-over", "x", 1, '+');
  s.peer("b-over", "x", 1, '+', "message/cpim");
  s.peer("t0", "y", 2, '$');
  s.peer("t-late", "x", 1, '$');
  s.answers();
  s.peer("t-over", "y", 2, '$');
  s.peer("b-over", "y", 2, '$', "message/cpim");
  EXPECT_EQ(s.answers(), (std::vector<std::string>{"413", "413"})) << "the refused ones stay refused";
  auto first = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(ts::std_text(first->messageId), "t0");
  auto late = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(late) << "room again once t0 completed";
  EXPECT_EQ(ts::std_text(late->messageId), "t-late");
}

// Missing chunks are waited for only while connected.
TEST(RtpMessageStream, StaleMessagesRetireAfterConnectedTime) {
  ts::virtual_clock clock;
  MessagingSession s;
  s.establish();
  s.peer("slow", "part", 1, '+');
  clock.advance(20000);
  s.relay.ends.back()->closeByPeer();  // the session fails, the stream stops counting
  s.relay.pump();
  EXPECT_EQ(s.transport().state(), State::Error);
  clock.advance(60000);  // not counted: the transport is down
  s.session->retireStaleTextMessages();
  EXPECT_FALSE(s.session->takeReceivedTextMessage());
  // A new session takes over (a message waits to go, so the stream is
  // wanted) and binds.
  s.queue("later");
  s.session->networkParametersChanged();
  s.relay.pump();
  s.session->setState(Session::State::NotInTransaction);
  s.establish();
  clock.advance(10001);
  s.session->retireStaleTextMessages();
  auto retired = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(retired);
  EXPECT_FALSE(retired->complete);
}

// Our message line carries our path (the relay's Use-Path, then our URI);
// their first usable message line is taken, a second one refused (their
// path read from the last entry first).
TEST(RtpMessageStream, MessageLinesOfOffersAndAnswers) {
  MessagingSession s;
  orv::sdp::session_description our = s.session->ourDescription();
  s.session->updateMediaTextMessageDescription(our);
  ASSERT_EQ(our.media.size(), 1);
  const orv::sdp::media_description& line = *our.media[0];
  EXPECT_EQ(ts::std_text(line.protocol), "TCP/MSRP");
  EXPECT_EQ(ts::std_text(line.port), "2855");
  ASSERT_EQ(line.attributes.path.size(), 2);
  EXPECT_EQ(ts::std_text(line.attributes.path[0]), Msrp::Testing::ScriptedRelay::kUsePath);
  EXPECT_EQ(ts::std_text(line.attributes.path[1]), ts::std_text(s.transport().ownUri().format()));
  EXPECT_EQ(line.attributes.accept_types.size(), 2);

  const char* offer =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
      "m=message 7394 TCP/MSRP *\r\na=path:msrp://192.0.2.9:7394/a;tcp\r\n"
      "m=message 7395 TCP/MSRP *\r\na=path:msrp://192.0.2.9:7395/b;tcp\r\n"
      "m=message 7396 TCP/MSRP *\r\na=path:msrp://192.0.2.9:7396/c;tcp msrp://[bad;tcp\r\n";
  orv::sdp::session_description theirs;
  ASSERT_TRUE(orv::sdp::parse(theirs, offer));
  std::unique_ptr<Session::StreamInfo> audio, video;
  std::unique_ptr<Session::MessageStream::Info> text;
  orv::sdp::session_description answer = s.session->ourDescription();
  s.session->processTheirSessionDescription(answer, audio, video, text, theirs);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->mediaIndex, 0);
  EXPECT_EQ(text->theirPath[0].address.port, 7394);
  ASSERT_EQ(answer.media.size(), 3);
  EXPECT_EQ(ts::std_text(answer.media[0]->port), "2855");
  EXPECT_EQ(ts::std_text(answer.media[1]->port), "0");
  EXPECT_EQ(ts::std_text(answer.media[2]->port), "0");
}

TEST(RtpMessageStream, ResultsMessagePostedOnceForWaitingResults) {
  MessagingSession s;
  s.queue("m1");
  s.queue("m2");
  s.session->stopTextMessageStream();
  int runs = 0;
  s.session->setTextMessageResultsMessage(orv::make_fun_message(ORV_HERE, orv::callback<void()>([&] { ++runs; })));
  while (orv::message_loop::dispatch_one()) {
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(s.results().size(), 2u);
  EXPECT_FALSE(s.session->takeTextMessageResult());
}

}  // namespace
