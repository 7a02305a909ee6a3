// The text-message stream over an in-memory MSRP transport: connecting,
// sending one item at a time, reports as results, reassembly of received
// messages and transfers, the cap on concurrent incoming ones, stopping.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Msrp_Core.h"
#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_sdp_parser.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using orv::u64;
using Rtp::Session;
using Rtp::Doubles::Mode;
namespace ts = orv::testing_support;
using State = Msrp::Core::SessionState;

class MemoryMsrpSession final : public Msrp::Core::Session {
 public:
  State state() const override { return state_; }
  void addContentType(orv::string_const_ref type) override { types.push_back(ts::std_text(type)); }
  Msrp::Core::Path ourPath() const override {
    Msrp::Core::Path path;
    EXPECT_TRUE(Msrp::Core::parsePath("msrp://192.0.2.1:2855/ours;tcp", path));
    return path;
  }
  void listen(const Msrp::Core::Path& path) override {
    listened = true;
    path_ = path;
    state_ = State::Listening;
  }
  void connect(const Msrp::Core::Path& path) override {
    connected = true;
    path_ = path;
    state_ = State::Connecting;
  }
  bool isSamePath(const Msrp::Core::Path& path) const override { return Msrp::Core::pathEquals(path, path_); }
  orv::string sendMessage(const Msrp::Core::OutgoingMessage& message) override {
    sent.push_back(ts::std_text(message.messageId));
    return message.messageId;
  }
  orv::string sendTransferPart(Msrp::Core::OutgoingTransfer& transfer) override {
    sent.push_back("part:" + ts::std_text(transfer.messageId()));
    return transfer.messageId();
  }
  std::optional<Msrp::Core::Report> nextReport() override {
    if (reports.empty()) return std::nullopt;
    auto report = reports.front();
    reports.pop_front();
    return report;
  }
  std::optional<Msrp::Core::Chunk> nextChunk() override {
    if (chunks.empty()) return std::nullopt;
    auto chunk = std::move(chunks.front());
    chunks.pop_front();
    return chunk;
  }
  void messageDone(orv::string_const_ref id) override { done.push_back(ts::std_text(id)); }
  void refuseMessage(orv::string_const_ref id) override { refused.push_back(ts::std_text(id)); }
  void setStateChangedMessage(orv::auto_ptr<orv::message>&&) override {}
  void setDataAvailableMessage(orv::auto_ptr<orv::message>&&) override {}
  bool hasData() const override { return !reports.empty() || !chunks.empty(); }

  void report(const char* id, const char* code) {
    Msrp::Core::Report r;
    r.messageId = id;
    r.statusNamespace = "000";
    r.statusCode = code;
    reports.push_back(r);
  }
  void chunk(const std::string& id, const char* type, const std::string& data, u64 start, bool final) {
    Msrp::Core::Chunk c;
    c.messageId = id.c_str();
    c.contentType = type;
    c.data.append(reinterpret_cast<const orv::u8*>(data.data()), static_cast<i32>(data.size()));
    c.rangeStart = start;
    c.rangeEnd = start == 0 ? 0 : start + data.size() - 1;
    c.final = final;
    chunks.push_back(std::move(c));
  }

  State state_ = State::Ready;
  Msrp::Core::Path path_;
  bool listened = false, connected = false;
  std::vector<std::string> types, sent, done, refused;
  std::deque<Msrp::Core::Report> reports;
  std::deque<Msrp::Core::Chunk> chunks;
};

class MemoryMsrpAgent final : public Msrp::Core::UserAgent {
 public:
  std::unique_ptr<Msrp::Core::Session> createSession() override {
    auto made = std::make_unique<MemoryMsrpSession>();
    last = made.get();
    return made;
  }
  MemoryMsrpSession* last = nullptr;
};

class CountedTransfer final : public Msrp::Core::OutgoingTransfer {
 public:
  CountedTransfer(const char* id, u32 state) : id_(id), state_(state) {}
  u32 state() const override { return state_; }
  bool isPending() const override { return false; }
  orv::string messageId() const override { return id_; }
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
    void addChunk(const Msrp::Core::Chunk& chunk) override { complete_ = chunk.final; }
    bool isComplete() const override { return complete_; }
    bool isFailed() const override { return false; }

   private:
    bool complete_ = false;
  };
  std::unique_ptr<Msrp::BinaryMessage::IncomingTransfer> create(const Msrp::Core::Chunk&) override {
    return std::make_unique<Stored>();
  }
};

struct MessagingSession {
  MessagingSession() {
    auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
    settings->Msrp.ContentTypes = {"text/plain", "message/cpim"};
    settings->Msrp.MaxTextMessageSizeInBytes = 64;
    context = Rtp::Doubles::tableContext();
    session = Session::create(context, 1, std::move(settings), Rtp::Direction::Outgoing, {},
                              Rtp::DesiredMedia::TextMessage, &agent, "Text");
    session->textMessageCreateTransport();
    transport = agent.last;
    session->setState(Session::State::NotInTransaction);
  }
  void establish() {
    transport->state_ = State::Established;
    session->textMessageStreamStateChanged();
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
    session->queueTextMessage(std::move(message));
  }

  orv::message_loop loop;
  MemoryMsrpAgent agent;
  std::shared_ptr<Rtp::Context> context;
  std::unique_ptr<Session> session;
  MemoryMsrpSession* transport = nullptr;
};

std::unique_ptr<Session::MessageStream::Info> theirInfo(int answeredByUs, const char* uri) {
  auto info = std::make_unique<Session::MessageStream::Info>();
  info->answeredByUs = answeredByUs;
  EXPECT_TRUE(Msrp::Core::parsePath(uri, info->theirPath));
  return info;
}

TEST(RtpMessageStream, ConnectsByRoleAndOnlyForANewPath) {
  MessagingSession passive;
  EXPECT_EQ(passive.transport->types, (std::vector<std::string>{"text/plain", "message/cpim"}));
  passive.session->updateTextMessageStream(theirInfo(1, "msrp://192.0.2.9:7000/a;tcp"));
  EXPECT_TRUE(passive.transport->listened);
  MessagingSession active;
  active.session->updateTextMessageStream(theirInfo(0, "msrp://192.0.2.9:7000/a;tcp"));
  EXPECT_TRUE(active.transport->connected);
  active.transport->connected = false;
  active.session->updateTextMessageStream(theirInfo(0, "msrp://192.0.2.9:7000/a;tcp"));
  EXPECT_FALSE(active.transport->connected) << "same path: the connection stays";
  active.session->updateTextMessageStream(theirInfo(0, "msrp://192.0.2.9:7001/b;tcp"));
  EXPECT_TRUE(active.transport->connected);
}

TEST(RtpMessageStream, OneItemInFlightAndReportsBecomeResults) {
  MessagingSession s;
  s.queue("m1");
  s.queue("m2");
  s.session->queueTransfer(std::make_unique<CountedTransfer>("f1", 0));
  EXPECT_TRUE(s.transport->sent.empty()) << "nothing goes out before the transport is established";
  s.establish();
  EXPECT_EQ(s.transport->sent, (std::vector<std::string>{"m1", "part:f1"}));

  s.transport->report("m1", "200");
  s.transport->report("f1", "200");  // state 0: advanced, no result yet
  s.session->processTextMessageTransport();
  EXPECT_EQ(s.transport->sent, (std::vector<std::string>{"m1", "part:f1", "m2", "part:f1"}));
  s.transport->report("m2", "403");
  s.transport->report("f1", "200");  // state 1: completed
  s.session->processTextMessageTransport();
  EXPECT_EQ(s.results(), (std::vector<std::string>{"m1 ok 0", "m2 failed 4", "f1 ok 0"}));
}

TEST(RtpMessageStream, StoppingFailsWaitingItemsAndDeliversPartialMessages) {
  MessagingSession s;
  s.establish();
  s.transport->chunk("in1", "text/plain", "Hello, ", 1, false);
  s.session->processTextMessageTransport();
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
  s.transport->chunk("a", "text/plain", "Hel", 1, false);
  s.transport->chunk("b", "TEXT/plain", std::string(70, 'x'), 1, true);  // over the 64-byte limit
  s.transport->chunk("a", "text/plain", "lo", 4, true);
  s.transport->chunk("z", "text/plain", "ignored", 0, false);  // no byte range: not content
  s.transport->chunk("f", "image/png", "PNG", 1, true);        // no transfer factory
  s.session->processTextMessageTransport();
  auto message = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->complete);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->body.data()), 5), "Hello");
  EXPECT_FALSE(s.session->takeReceivedTextMessage()) << "the oversized message is dropped";
  EXPECT_EQ(s.transport->done, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.transport->refused, (std::vector<std::string>{"f"}));
}

// A peer may open at most 16 incoming messages and transfers at once; the
// 17th is refused, and a finished one makes room again.
TEST(RtpMessageStream, ConcurrentIncomingAreCapped) {
  MessagingSession s;
  s.context->setBinaryTransferFactory(std::make_unique<KeepAllFactory>());
  s.establish();
  for (int i = 0; i < 12; ++i) s.transport->chunk("t" + std::to_string(i), "text/plain", "x", 1, false);
  for (int i = 0; i < 4; ++i) s.transport->chunk("b" + std::to_string(i), "application/octet-stream", "x", 1, false);
  s.transport->chunk("t-over", "text/plain", "x", 1, false);
  s.transport->chunk("b-over", "application/octet-stream", "x", 1, false);
  s.transport->chunk("t0", "text/plain", "y", 2, true);
  s.transport->chunk("t-late", "text/plain", "x", 1, true);
  s.session->processTextMessageTransport();
  EXPECT_EQ(s.transport->refused, (std::vector<std::string>{"t-over", "b-over"}));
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
  s.transport->chunk("slow", "text/plain", "part", 1, false);
  s.session->processTextMessageTransport();
  clock.advance(20000);
  s.transport->state_ = State::Error;
  s.session->textMessageStreamStateChanged();
  clock.advance(60000);  // not counted: the transport is down
  s.session->retireStaleTextMessages();
  EXPECT_FALSE(s.session->takeReceivedTextMessage());
  s.establish();
  clock.advance(10001);
  s.session->retireStaleTextMessages();
  auto retired = s.session->takeReceivedTextMessage();
  ASSERT_TRUE(retired);
  EXPECT_FALSE(retired->complete);
}

// Our message line carries our path; their first usable message line is
// taken, a second one refused (their path read from the last entry first).
TEST(RtpMessageStream, MessageLinesOfOffersAndAnswers) {
  MessagingSession s;
  orv::sdp::session_description our = s.session->ourDescription();
  s.session->updateMediaTextMessageDescription(our);
  ASSERT_EQ(our.media.size(), 1);
  const orv::sdp::media_description& line = *our.media[0];
  EXPECT_EQ(ts::std_text(line.protocol), "TCP/MSRP");
  EXPECT_EQ(ts::std_text(line.port), "2855");
  ASSERT_EQ(line.attributes.path.size(), 1);
  EXPECT_EQ(ts::std_text(line.attributes.path[0]), "msrp://192.0.2.1:2855/ours;tcp");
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
