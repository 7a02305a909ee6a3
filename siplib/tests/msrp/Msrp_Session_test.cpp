// MSRP sessions behind a scripted relay and peer (in-memory stream, virtual
// time): both starts, the binding's 200 and REPORT in either order, what a
// received SEND or REPORT gets, the peer check on From-Path, chunks sent,
// content types, and the loss of the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Msrp_ScriptedRelay.h"
#include "Msrp_Session.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace {

using namespace Msrp::Core;
using Msrp::Testing::ScriptedRelay;
namespace ts = orv::testing_support;
using SessionState = PrivateSession::State;

// One ready session behind the scripted relay.
struct ReadySession {
  ReadySession() {
    session = relay.userAgent().createSession();
    relay.pump();
    EXPECT_EQ(session->state(), SessionState::Ready);
    orv::mime::content_type text;
    EXPECT_TRUE(text.parse("text/plain"));
    session->acceptTypes.push_back(std::move(text));
  }
  // The responses' codes and the REPORTs' Status, in order.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& message : relay.takeWritten()) {
      if (const Response* response = message->asResponse()) {
        out.push_back(ts::std_text(response->statusCode));
      } else if (message->asRequest()->method.ref() == "REPORT") {
        out.push_back("REPORT " + ts::std_text(message->headers.get("Status")));
      }
    }
    return out;
  }

  ts::virtual_clock clock;
  orv::message_loop loop;
  ScriptedRelay relay;
  orv::auto_ptr<PrivateSession> session;
};

TEST(MsrpSession, ActiveStartBindsAfterTheResponseAndTheReportInEitherOrder) {
  for (const bool reportFirst : {false, true}) {
    SCOPED_TRACE(reportFirst ? "REPORT first" : "200 first");
    ReadySession s;
    EXPECT_EQ(Msrp::Testing::pathText(s.session->localPath()),
              std::string(ScriptedRelay::kUsePath) + " " + ts::std_text(s.session->ownUri().format()));
    s.session->connect(s.relay.peerPath());
    s.relay.pump();
    std::vector<orv::auto_ptr<Message>> sent = s.relay.takeWritten();
    ASSERT_EQ(sent.size(), 1u);
    const Request& bind = *sent[0]->asRequest();
    orv::string text;
    writeMessage(bind, text);
    const std::string id = ts::std_text(bind.transactionId);
    EXPECT_EQ(ts::std_text(text), "MSRP " + id + " SEND\r\nTo-Path: " + ScriptedRelay::kUsePath + " " +
                                      ScriptedRelay::kPeerUri + "\r\nFrom-Path: " +
                                      ts::std_text(s.session->ownUri().format()) + "\r\nMessage-ID: " +
                                      ts::std_text(bind.messageId) +
                                      "\r\nSuccess-Report: yes\r\nByte-Range: 1-0/0\r\n-------" + id + "$\r\n");
    EXPECT_EQ(s.session->state(), SessionState::Connecting);
    const std::string response = ScriptedRelay::responseTo(bind, "200 OK");
    const std::string report = s.relay.peerReport(*s.session, ts::std_text(bind.messageId), 200);
    s.relay.deliver(reportFirst ? report : response);
    EXPECT_EQ(s.session->state(), SessionState::Connecting);
    s.relay.deliver(reportFirst ? response : report);
    EXPECT_EQ(s.session->state(), SessionState::Established);
  }
}

TEST(MsrpSession, ActiveStartFailsOnAnotherAnswer) {
  struct Case {
    const char* what;
    const char* status;  // the response; nullptr: none
    int reportCode;      // the REPORT's; 0: none
    const char* reportStatus;
  };
  const Case cases[] = {
      {"a 481", "481 Session Does Not Exist", 0, nullptr},
      {"a REPORT with 403", nullptr, 403, nullptr},
      {"a REPORT with an unreadable Status", nullptr, 0, "zzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadySession s;
    s.session->connect(s.relay.peerPath());
    s.relay.pump();
    std::vector<orv::auto_ptr<Message>> sent = s.relay.takeWritten();
    ASSERT_EQ(sent.size(), 1u);
    const std::string messageId = ts::std_text(sent[0]->messageId);
    if (c.status != nullptr) s.relay.deliver(ScriptedRelay::responseTo(*sent[0], c.status));
    if (c.reportCode != 0) s.relay.deliver(s.relay.peerReport(*s.session, messageId, c.reportCode));
    if (c.reportStatus != nullptr) {
      std::string report = s.relay.peerReport(*s.session, messageId, 200);
      report.replace(report.find("000 200"), 7, c.reportStatus);
      s.relay.deliver(report);
    }
    EXPECT_EQ(s.session->state(), SessionState::Error);
    EXPECT_EQ(s.session->lastError(), PrivateSession::ErrorCode::ProtocolError);
  }
}

TEST(MsrpSession, ReceivedSendsAreAnsweredAndQueued) {
  struct Case {
    const char* what;
    std::string type;
    std::string extra;  // header lines
    bool aborted;
    bool spoofed;  // From-Path ends in another URI
    std::vector<std::string> answers;
    bool delivered;
  };
  const Case cases[] = {
      {"accepted", "text/plain", "", false, false, {"200"}, true},
      {"accepted with a success report", "text/plain", "Success-Report: yes\r\n", false, false,
       {"200", "REPORT 000 200 OK"}, true},
      {"accepted, Failure-Report no", "text/plain", "Failure-Report: no\r\n", false, false, {"200"}, true},
      {"a type not taken", "image/png", "", false, false, {"415", "REPORT 000 415 Unknown Content Type"}, false},
      {"a type not taken, Failure-Report no", "image/png", "Failure-Report: no\r\n", false, false, {}, false},
      {"an aborted message", "text/plain", "", true, false, {"413", "REPORT 000 413 Abort"}, false},
      {"from someone else", "text/plain", "", false, true, {"403"}, false},
      {"from someone else, Failure-Report no", "text/plain", "Failure-Report: no\r\n", false, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadySession s;
    s.session->listen(s.relay.peerPath());
    if (c.aborted) s.session->abortMessage("m1");
    std::string packet = s.relay.peerSend(*s.session, "m1", "Hello", 1, 5, '$', c.type, c.extra);
    if (c.spoofed) packet.replace(packet.find(ScriptedRelay::kPeerUri), 15, "msrp://6.6.6.6");
    s.relay.deliver(packet);
    EXPECT_EQ(s.answers(), c.answers);
    // The peer's first SEND binds a listening session, even one refused for
    // its type; one from someone else does not.
    EXPECT_EQ(s.session->state(), c.spoofed ? SessionState::Listening : SessionState::Established);
    orv::auto_ptr<Chunk> chunk = s.session->popChunk();
    ASSERT_EQ(static_cast<bool>(chunk), c.delivered);
    if (!c.delivered) continue;
    EXPECT_EQ(ts::std_text(chunk->messageId), "m1");
    EXPECT_EQ(ts::std_text(chunk->body), "Hello");
    EXPECT_EQ(chunk->start, 0);
    EXPECT_EQ(chunk->total, 5);
    EXPECT_FALSE(s.session->popChunk());
  }
}

// A SEND without Byte-Range is a whole message (RFC 4975 section 7.1.1):
// delivered with start -1 and total 0, and its success report covers 1 to
// its length rather than carrying an empty Byte-Range.
TEST(MsrpSession, ASendWithoutByteRangeIsAWholeMessage) {
  ReadySession s;
  s.session->listen(s.relay.peerPath());
  s.relay.deliver(s.relay.peerSend(*s.session, "m1", "Hello", 0, -1, '$', "text/plain", "Success-Report: yes\r\n"));
  orv::auto_ptr<Chunk> chunk = s.session->popChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->start, -1);
  EXPECT_EQ(chunk->total, 0);
  std::vector<orv::auto_ptr<Message>> written = s.relay.takeWritten();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]->byteRange.start, 1);
  EXPECT_EQ(written[1]->byteRange.end, 5);
  EXPECT_EQ(written[1]->byteRange.total, 5);
}

TEST(MsrpSession, ReportsAndResponsesBecomeRecords) {
  ReadySession s;
  s.session->listen(s.relay.peerPath());
  s.relay.deliver(s.relay.peerSend(*s.session, "bind", ""));
  ASSERT_EQ(s.session->state(), SessionState::Established);
  s.relay.takeWritten();

  std::string ranged = s.relay.peerReport(*s.session, "m1", 200);
  ranged.insert(ranged.find("Status:"), "Byte-Range: 3-7/10\r\n");
  std::string open = s.relay.peerReport(*s.session, "m2", 413);
  open.insert(open.find("Status:"), "Byte-Range: 1-*/10\r\n");
  std::string spoofed = s.relay.peerReport(*s.session, "m3", 200);
  spoofed.replace(spoofed.find(ScriptedRelay::kPeerUri), 15, "msrp://6.6.6.6");
  std::string noId = s.relay.peerReport(*s.session, "m4", 200);
  noId.erase(noId.find("Message-ID:"), noId.find("Status:") - noId.find("Message-ID:"));
  for (const std::string& packet : {ranged, open, spoofed, noId}) s.relay.deliver(packet);

  Chunk chunk;
  chunk.messageId = "m5";
  chunk.body = "Hi";
  ASSERT_TRUE(chunk.contentType.parse("text/plain"));
  const orv::string transaction = s.session->sendChunk(chunk, ReportPolicy::No);
  s.relay.pump();
  std::vector<orv::auto_ptr<Message>> sent = s.relay.takeWritten();
  ASSERT_EQ(sent.size(), 1u);
  s.relay.deliver(ScriptedRelay::responseTo(*sent[0], "200 OK"));

  std::vector<std::string> records;
  while (orv::auto_ptr<Report> report = s.session->popReport()) {
    records.push_back(ts::std_text(report->transactionId) + "|" + ts::std_text(report->messageId) + "|" +
                      ts::std_text(report->statusNamespace) + " " + ts::std_text(report->statusCode) + "|" +
                      std::to_string(report->start) + "+" + std::to_string(report->length));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"|m1|000 200|2+5", "|m2|000 413|0+0",
                                                ts::std_text(transaction) + "||000 200|0+0"}));
  EXPECT_EQ(s.answers(), (std::vector<std::string>{})) << "REPORTs are never answered";
}

TEST(MsrpSession, ChunksGoOutWithTheirRanges) {
  struct Case {
    orv::i64 start;
    int length;
    orv::i64 total;
    Continuation continuation;
    const char* range;
  };
  const Case cases[] = {
      {0, 2048, 4096, Continuation::More, "1-2048/4096"},
      {2048, 2049, -1, Continuation::More, "2049-*/*"},
      {10, 5, -1, Continuation::Last, "11-15/15"},
  };
  ReadySession s;
  s.session->listen(s.relay.peerPath());
  s.relay.deliver(s.relay.peerSend(*s.session, "bind", ""));
  s.relay.takeWritten();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Chunk chunk;
    chunk.messageId = "big";
    chunk.body = std::string(static_cast<size_t>(c.length), 'z').c_str();
    ASSERT_TRUE(chunk.contentType.parse("application/octet-stream"));
    chunk.start = c.start;
    chunk.total = c.total;
    chunk.continuation = c.continuation;
    (void)s.session->sendChunk(chunk, ReportPolicy::Yes);
    s.relay.pump();
    std::vector<orv::auto_ptr<Message>> sent = s.relay.takeWritten();
    ASSERT_EQ(sent.size(), 1u);
    orv::string range;
    sent[0]->byteRange.format(range);
    EXPECT_EQ(ts::std_text(range), c.range);
    EXPECT_EQ(sent[0]->successReport, ReportPolicy::Yes);
    EXPECT_EQ(Msrp::Testing::pathText(sent[0]->toPath), std::string(ScriptedRelay::kUsePath) + " " + ScriptedRelay::kPeerUri);
  }
}

TEST(MsrpSession, AcceptedTypes) {
  struct Case {
    std::vector<std::string> accepted;
    const char* type;
    bool taken;
  };
  const Case cases[] = {
      {{"text/*"}, "TEXT/plain", true}, {{"text/*"}, "image/png", false}, {{"*/*"}, "image/png", true},
      {{}, "text/plain", false},        {{"image/png", "text/plain"}, "text/PLAIN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ReadySession s;
    s.session->acceptTypes.clear();
    for (const std::string& text : c.accepted) {
      orv::mime::content_type type;
      ASSERT_TRUE(type.parse(ts::view_of(text)));
      s.session->acceptTypes.push_back(std::move(type));
    }
    s.session->listen(s.relay.peerPath());
    s.relay.deliver(s.relay.peerSend(*s.session, "m1", "x", 1, 1, '$', c.type));
    EXPECT_EQ(static_cast<bool>(s.session->popChunk()), c.taken);
  }
}

TEST(MsrpSession, LosingTheConnectionFailsABoundSession) {
  for (const bool established : {false, true}) {
    SCOPED_TRACE(established ? "Established" : "Ready");
    ReadySession s;
    if (established) {
      s.session->listen(s.relay.peerPath());
      s.relay.deliver(s.relay.peerSend(*s.session, "bind", ""));
    }
    s.relay.ends.back()->closeByPeer();
    s.relay.pump();
    EXPECT_EQ(s.session->state(), SessionState::Error);
    EXPECT_EQ(s.session->lastError(), PrivateSession::ErrorCode::NotConnected);
    // Nothing leads out of Error, and the first error stays.
    s.session->connect(s.relay.peerPath());
    EXPECT_EQ(s.session->lastError(), PrivateSession::ErrorCode::NotConnected);
  }
}

}  // namespace
