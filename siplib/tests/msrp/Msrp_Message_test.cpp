// The MSRP message: the exact bytes written, finding packets in received
// bytes, reading packets (RFC 4975 sections 7 and 9), the value readers,
// the identifiers and the log form of packets.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "Msrp_Message.h"
#include "orv_test_support.h"

namespace {

using namespace Msrp::Core;
namespace ts = orv::testing_support;

Path pathOf(const char* text) {
  Path path;
  EXPECT_TRUE(parsePath(text, path)) << text;
  return path;
}

std::string written(const Message& message) {
  orv::string out;
  writeMessage(message, out);
  return ts::std_text(out);
}

orv::auto_ptr<Message> read(const std::string& packet) { return Message::parse(ts::view_of(packet)); }

TEST(MsrpMessageWriter, WritesEveryFieldInItsPlace) {
  // A bodiless SEND: each report header only when it differs from the
  // default, Byte-Range 1-0/0 for the empty message.
  auto send = newRequest("SEND");
  send->transactionId = "T1";
  send->toPath = pathOf("msrp://relay.example:2855;tcp msrp://192.0.2.9:7000/b;tcp");
  send->fromPath = pathOf("msrp://192.0.2.1:40000/a;tcp");
  send->messageId = "M1";
  send->successReport = ReportPolicy::Yes;
  send->byteRange = {1, 0, 0};
  EXPECT_EQ(written(*send),
            "MSRP T1 SEND\r\n"
            "To-Path: msrp://relay.example:2855;tcp msrp://192.0.2.9:7000/b;tcp\r\n"
            "From-Path: msrp://192.0.2.1:40000/a;tcp\r\n"
            "Message-ID: M1\r\n"
            "Success-Report: yes\r\n"
            "Byte-Range: 1-0/0\r\n"
            "-------T1$\r\n");

  // A chunk: other headers in their order, then disposition, type, the
  // empty line, the body and the end line with its flag.
  auto chunk = newRequest("SEND");
  chunk->transactionId = "T2";
  chunk->toPath = pathOf("msrp://b.example/b;tcp");
  chunk->fromPath = pathOf("msrp://a.example/a;tcp");
  chunk->failureReport = ReportPolicy::No;
  chunk->byteRange = {1, -1, -1};
  chunk->continuation = Continuation::More;
  chunk->headers.get_or_add_nocase("X-Second").value = "2";
  chunk->headers.get_or_add_nocase("X-First").value = "1";
  ASSERT_TRUE(chunk->contentType.parse("text/plain;charset=utf-8"));
  ASSERT_TRUE(chunk->contentDisposition.parse("attachment;filename=a.txt"));
  chunk->body = "Hello\r\n-------T3$";
  EXPECT_EQ(written(*chunk),
            "MSRP T2 SEND\r\n"
            "To-Path: msrp://b.example/b;tcp\r\n"
            "From-Path: msrp://a.example/a;tcp\r\n"
            "Failure-Report: no\r\n"
            "Byte-Range: 1-*/*\r\n"
            "X-Second: 2\r\n"
            "X-First: 1\r\n"
            "Content-Disposition: attachment;filename=a.txt\r\n"
            "Content-Type: text/plain;charset=utf-8\r\n"
            "\r\n"
            "Hello\r\n-------T3$\r\n"
            "-------T2+\r\n");

  // Responses carry no body; a reason only when there is one.
  Response answer;
  answer.transactionId = "T2";
  answer.toPath = pathOf("msrp://a.example/a;tcp");
  answer.fromPath = pathOf("msrp://b.example/b;tcp");
  answer.statusCode = "200";
  answer.reason = "OK";
  answer.failureReport = ReportPolicy::Partial;
  answer.continuation = Continuation::Abort;
  EXPECT_EQ(written(answer),
            "MSRP T2 200 OK\r\n"
            "To-Path: msrp://a.example/a;tcp\r\n"
            "From-Path: msrp://b.example/b;tcp\r\n"
            "Failure-Report: partial\r\n"
            "-------T2#\r\n");
  answer.reason = orv::string();
  answer.failureReport = ReportPolicy::Yes;
  answer.continuation = Continuation::Last;
  EXPECT_EQ(written(answer).substr(0, 16), "MSRP T2 200\r\nTo-");
}

TEST(MsrpMessageFraming, FindsTheFirstWholePacket) {
  const std::string packet =
      "MSRP a786hjs2 SEND\r\nTo-Path: msrp://b.example/b;tcp\r\nFrom-Path: msrp://a.example/a;tcp\r\n"
      "Content-Type: text/plain\r\n\r\nHi\r\n-------a786hjs2$\r\n";
  const std::string fake =
      "MSRP T SEND\r\nTo-Path: msrp://b.example/b;tcp\r\nFrom-Path: msrp://a.example/a;tcp\r\n"
      "Content-Type: text/plain\r\n\r\nx\r\n-------U$\r\ny\r\n-------T\r\nz\r\n-------T%\r\n-------T+\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int length;
  };
  const Case cases[] = {
      {"one packet", packet, static_cast<int>(packet.size())},
      {"two packets: the first", packet + packet, static_cast<int>(packet.size())},
      {"end line not finished", packet.substr(0, packet.size() - 1), 0},
      {"flag missing", packet.substr(0, packet.size() - 3), 0},
      {"only the start", packet.substr(0, 30), 0},
      // Lines of hyphens for another id, without a flag or with another
      // flag are body bytes.
      {"fake end lines in the body", fake, static_cast<int>(fake.size())},
      // The end line's id must be the whole id of the start line.
      {"a shorter id", "MSRP abc 200\r\nTo-Path: msrp://a.example;tcp\r\n-------ab$\r\n", 0},
      {"a longer id", "MSRP ab 200\r\nTo-Path: msrp://a.example;tcp\r\n-------abc$\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(findPacketEnd(ts::view_of(c.bytes)), c.length);
  }
}

TEST(MsrpMessageReader, StartLines) {
  struct Case {
    const char* startLine;
    const char* kind;  // "request", "response" or "" (ill-formed)
    const char* third;
    const char* reason;
  };
  const Case cases[] = {
      {"MSRP t1 200", "response", "200", ""},
      {"MSRP t1 403 Not Allowed", "response", "403", "Not Allowed"},
      {"MSRP t1 499 A  much longer  reason", "response", "499", "A  much longer  reason"},
      {"MSRP t1 SEND", "request", "SEND", ""},
      {"MSRP t1 SEND more", "", "", ""},
      {"MSRP t1", "", "", ""},
      {"MSRP  t1 SEND", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startLine);
    const std::string line = c.startLine;
    const std::string id = "t1";
    auto message = read(line + "\r\nTo-Path: msrp://b.example/b;tcp\r\nFrom-Path: msrp://a.example/a;tcp\r\n-------" +
                        id + "$\r\n");
    const std::string kind = c.kind;
    if (kind.empty()) {
      EXPECT_FALSE(message);
      continue;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(ts::std_text(message->transactionId), "t1");
    if (kind == "request") {
      ASSERT_TRUE(message->asRequest());
      EXPECT_EQ(ts::std_text(message->asRequest()->method), c.third);
    } else {
      ASSERT_TRUE(message->asResponse());
      EXPECT_EQ(ts::std_text(message->asResponse()->statusCode), c.third);
      EXPECT_EQ(ts::std_text(message->asResponse()->reason), c.reason);
    }
  }
}

TEST(MsrpMessageReader, HeadersAndBodies) {
  const std::string paths = "To-Path: msrp://b.example/b;tcp\r\nFrom-Path: msrp://a.example/a;tcp\r\n";
  struct Case {
    const char* what;
    std::string packet;
    bool readable;
  };
  const Case cases[] = {
      {"no To-Path", "MSRP t SEND\r\nFrom-Path: msrp://a.example/a;tcp\r\n-------t$\r\n", false},
      {"an unreadable From-Path", "MSRP t SEND\r\nTo-Path: msrp://b.example/b;tcp\r\nFrom-Path: x\r\n-------t$\r\n",
       false},
      {"Success-Report partial", "MSRP t SEND\r\n" + paths + "Success-Report: partial\r\n-------t$\r\n", false},
      {"Failure-Report PARTIAL", "MSRP t SEND\r\n" + paths + "Failure-Report: PARTIAL\r\n-------t$\r\n", true},
      {"Failure-Report maybe", "MSRP t SEND\r\n" + paths + "Failure-Report: maybe\r\n-------t$\r\n", false},
      {"a bad Byte-Range", "MSRP t SEND\r\n" + paths + "Byte-Range: 5-3/10\r\n-------t$\r\n", false},
      {"a header line without colon", "MSRP t SEND\r\n" + paths + "Broken\r\n-------t$\r\n", false},
      {"a body without Content-Type", "MSRP t SEND\r\n" + paths + "\r\nbody\r\n-------t$\r\n", false},
      {"a body with a bad Content-Type", "MSRP t SEND\r\n" + paths + "Content-Type: text\r\n\r\nb\r\n-------t$\r\n",
       false},
      {"no end line", "MSRP t SEND\r\n" + paths + "-------", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<bool>(read(c.packet)), c.readable);
  }

  // Everything read into its field; the rest kept in order.
  auto message = read(
      "MSRP t7 SEND\r\n" + paths +
      "message-id: m-7\r\nX-A: 1\r\nSuccess-Report: YES\r\nByte-Range: 5-9 / 10\r\nContent-Disposition: ;;\r\n"
      "X-B: 2\r\nContent-Type: text/plain; charset=utf-8\r\nTo-Path: msrp://second.example;tcp\r\n\r\n"
      "Hello\r\n\r\nWorld\r\n-------t7+\r\n");
  ASSERT_TRUE(message);
  const Request& send = *message->asRequest();
  EXPECT_EQ(ts::std_text(send.messageId), "m-7");
  EXPECT_EQ(send.successReport, ReportPolicy::Yes);
  EXPECT_EQ(send.failureReport, ReportPolicy::Yes);
  EXPECT_EQ(send.byteRange.start, 5);
  EXPECT_EQ(send.byteRange.end, 9);
  EXPECT_EQ(send.byteRange.total, 10);
  EXPECT_EQ(send.continuation, Continuation::More);
  EXPECT_EQ(ts::std_text(send.body), "Hello\r\n\r\nWorld");
  EXPECT_TRUE(send.contentType.subtype_is("plain"));
  EXPECT_EQ(ts::std_text(send.toPath[0].address.host_name), "b.example") << "the first To-Path counts";
  ASSERT_EQ(send.headers.size(), 3) << "an unreadable disposition stays a header";
  EXPECT_EQ(ts::std_text(send.headers.pair(0).key), "X-A");
  EXPECT_EQ(ts::std_text(send.headers.pair(1).key), "Content-Disposition");
  EXPECT_EQ(ts::std_text(send.headers.pair(2).key), "X-B");

  // Without a body a Content-Type is an ordinary header.
  auto bodiless = read("MSRP t8 SEND\r\n" + paths + "Content-Type: text/plain\r\n-------t8$\r\n");
  ASSERT_TRUE(bodiless);
  EXPECT_TRUE(bodiless->asRequest()->body.empty());
  EXPECT_EQ(bodiless->headers.find_index_nocase("Content-Type"), 0);
  EXPECT_EQ(written(*bodiless),
            "MSRP t8 SEND\r\n" + paths + "Content-Type: text/plain\r\n-------t8$\r\n");
}

TEST(MsrpMessageValues, ByteRanges) {
  struct Case {
    const char* text;
    bool valid;
    orv::i64 start, end, total;
  };
  const Case cases[] = {
      {"1-*/*", true, 1, -1, -1},      {"1-0/0", true, 1, 0, 0},     {"5-9/10", true, 5, 9, 10},
      {" 5 - 9 / * ", true, 5, 9, -1}, {"1-9223372036854775807/*", true, 1, 9223372036854775807, -1},
      {"0-5/10", false, 0, 0, 0},      {"5-3/10", false, 0, 0, 0},   {"1-20/10", false, 0, 0, 0},
      {"1-5", false, 0, 0, 0},         {"1-5/", false, 0, 0, 0},     {"*-5/10", false, 0, 0, 0},
      {"1--5/10", false, 0, 0, 0},     {"1-9223372036854775808/*", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ByteRange range;
    ASSERT_EQ(range.parse(c.text), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
    EXPECT_EQ(range.total, c.total);
  }
  orv::string text;
  ByteRange{0, 5, 5}.format(text);
  EXPECT_TRUE(text.empty()) << "no start, nothing written";
}

TEST(MsrpMessageValues, StatusCodesAndReports) {
  for (int code : {200, 400, 401, 403, 408, 413, 415, 423, 481, 501, 506}) {
    orv::i32 read = 0;
    EXPECT_TRUE(parseStatusCode(ts::view_of(std::to_string(code)), read)) << code;
    EXPECT_EQ(read, code);
  }
  orv::i32 read = 0;
  for (const char* text : {"404", "0", "2OO", "", "200 ", "99999999999"}) EXPECT_FALSE(parseStatusCode(text, read)) << text;
  EXPECT_EQ(ts::std_text(statusText(415)), "Unknown Content Type");
  EXPECT_EQ(ts::std_text(statusText(0)), "Other");
  EXPECT_EQ(ts::std_text(statusText(404)), "!!!!");

  ReportPolicy policy = ReportPolicy::Yes;
  EXPECT_TRUE(parseReportPolicy("No", policy));
  EXPECT_EQ(policy, ReportPolicy::No);
  EXPECT_FALSE(parseReportPolicy("nope", policy));

  orv::string space, code, reason;
  ASSERT_TRUE(parseStatusHeader("000 200 OK fine", space, code, reason));
  EXPECT_EQ(ts::std_text(space) + "|" + ts::std_text(code) + "|" + ts::std_text(reason), "000|200|OK fine");
  ASSERT_TRUE(parseStatusHeader("000 413", space, code, reason));
  EXPECT_TRUE(reason.empty());
  EXPECT_FALSE(parseStatusHeader("000", space, code, reason));
}

TEST(MsrpMessageValues, IdentifiersAreLongAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    for (const orv::string& id : {newSessionId(), newMessageId(), newRequest("AUTH")->transactionId}) {
      ASSERT_EQ(id.size(), 16);
      for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << ts::std_text(id);
      seen.insert(ts::std_text(id));
    }
  }
  EXPECT_EQ(seen.size(), 64u * 3);
}

TEST(MsrpMessageValues, LogTextHidesBodiesAndCredentials) {
  const std::string auth =
      "MSRP t AUTH\r\nTo-Path: msrps://relay.example;tcp\r\nFrom-Path: msrps://192.0.2.1:1/s;tcp\r\n"
      "authorization: Digest username=\"alice\", response=\"0123\"\r\nByte-Range: 1-0/0\r\n-------t$\r\n";
  EXPECT_EQ(ts::std_text(packetLogText(ts::view_of(auth))),
            "MSRP t AUTH\nTo-Path: msrps://relay.example;tcp\nFrom-Path: msrps://192.0.2.1:1/s;tcp\n"
            "authorization: ********\nByte-Range: 1-0/0\n-------t$\n");
  const std::string send =
      "MSRP u SEND\r\nTo-Path: msrp://b.example/b;tcp\r\nFrom-Path: msrp://a.example/a;tcp\r\n"
      "Content-Type: text/plain\r\n\r\nsecret text\r\n-------u$\r\n";
  EXPECT_EQ(ts::std_text(packetLogText(ts::view_of(send))),
            "MSRP u SEND\nTo-Path: msrp://b.example/b;tcp\nFrom-Path: msrp://a.example/a;tcp\n"
            "Content-Type: text/plain\n\n[11 octet body]\n-------u$\n");
}

}  // namespace
