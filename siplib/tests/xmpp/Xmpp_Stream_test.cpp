#include "Xmpp_Stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Xmpp_Namespaces.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_net_connection2.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace Xmpp {
namespace {

using orv::testing_support::std_text;
using Failure = Stream::Xml::Failure;

constexpr const char* kHeader =
    "<?xml version='1.0'?>\n  <stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com' version='1.0'>";

// The stanzas a reader hands out, resolved, in compact form.
std::vector<std::string> drainResolved(Stream::Xml& reader) {
  std::vector<std::string> out;
  while (reader.hasStanza()) {
    orv::xml::tree stanza;
    reader.take(stanza);
    resolveNames(stanza);
    out.push_back(std_text(orv::xml::to_string(stanza)));
  }
  return out;
}

struct StreamCase {
  const char* what;
  std::string input;
  std::vector<std::string> stanzas;
  bool rootClosed;
  Failure failure;
};

std::vector<StreamCase> streamCases() {
  const std::string header = kHeader;
  return {
      {"declaration, white space, two stanzas and the close",
       header + "<presence/>\n<message to='a@b'><body>hi</body></message></stream:stream>",
       {"<presence/>", "<message to=\"a@b\"><body>hi</body></message>"},
       true,
       Failure::None},
      {"text trimmed at both ends, inner white space kept, children's text apart",
       header + "<message><body> \t\n hello  world \r\n</body><x> a <y>b</y> c </x></message>",
       {"<message><body>hello  world</body><x>a  c<y>b</y></x></message>"},
       false,
       Failure::None},
      {"a default namespace inside the stanza, the attributes unchanged",
       header + "<iq type='result' id='7'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>",
       {"<iq type=\"result\" id=\"7\"><xmpp-bind:bind xmlns:xmpp-bind=\"urn:ietf:params:xml:ns:xmpp-bind\">"
        "<xmpp-bind:jid>a@b/c</xmpp-bind:jid></xmpp-bind:bind></iq>"},
       false,
       Failure::None},
      {"prefixes the server chose become the table's",
       header + "<stream:features><m:mechanisms xmlns:m='urn:ietf:params:xml:ns:xmpp-sasl'>"
                "<m:mechanism>PLAIN</m:mechanism></m:mechanisms></stream:features>",
       {"<stream:features><xmpp-sasl:mechanisms xmlns:xmpp-sasl=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
        "<xmpp-sasl:mechanism>PLAIN</xmpp-sasl:mechanism></xmpp-sasl:mechanisms></stream:features>"},
       false,
       Failure::None},
      {"a namespace outside the table is named by its URI",
       header + "<iq type='get' id='1'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
       {"<iq type=\"get\" id=\"1\"><http://jabber.org/protocol/disco#items:query/></iq>"},
       false,
       Failure::None},
      {"a mismatched close ends the stream after the stanzas before it",
       header + "<presence/><message><body>x</message>",
       {"<presence/>"},
       false,
       Failure::Malformed},
      {"a mismatched close of the root",
       header + "<presence/></stream:other>",
       {"<presence/>"},
       false,
       Failure::Malformed},
      {"a processing instruction after the header",
       header + "<presence/><?xml-stylesheet href='x'?><presence/>",
       {"<presence/>"},
       false,
       Failure::RestrictedXml},
      {"an entity declaration inside the stream",
       header + "<!ENTITY boom 'x'><presence/>",
       {},
       false,
       Failure::RestrictedXml},
      {"a document type before the root", "<?xml version='1.0'?><!DOCTYPE stream [<!ENTITY a 'b'>]>" + header,
       {},
       false,
       Failure::RestrictedXml},
      {"garbage before the root", "HTTP/1.1 400 Bad Request\r\n\r\n< html>", {}, false, Failure::Malformed},
      {"comments pass", header + "<!-- hello --><presence><!-- x --></presence>", {"<presence/>"}, false,
       Failure::None},
  };
}

// The same bytes read whole and in every split into two reads, and in reads
// of 1 and 7 bytes, give the same stanzas and the same end.
TEST(XmppStream, ReadsStanzasFromAnySplitOfTheBytes) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    const orv::array_const_ref<orv::u8> bytes = orv::testing_support::bytes_of(c.input);
    std::vector<std::vector<orv::i32>> splits = {{bytes.size()}};
    for (orv::i32 piece : {1, 7}) {
      std::vector<orv::i32> pieces;
      for (orv::i32 at = 0; at < bytes.size(); at += piece) pieces.push_back(std::min(piece, bytes.size() - at));
      splits.push_back(pieces);
    }
    for (orv::i32 cut = 1; cut < bytes.size(); ++cut) splits.push_back({cut, bytes.size() - cut});
    for (const std::vector<orv::i32>& pieces : splits) {
      Stream::Xml reader;
      orv::i32 at = 0;
      bool accepted = true;
      for (orv::i32 piece : pieces) {
        if (!accepted) break;
        accepted = reader.feed(bytes.sub(at, piece));
        at += piece;
      }
      ASSERT_EQ(drainResolved(reader), c.stanzas) << "first piece " << pieces[0];
      ASSERT_EQ(reader.isRootClosed(), c.rootClosed);
      ASSERT_EQ(reader.failure(), c.failure);
      ASSERT_EQ(accepted, c.failure == Failure::None);
    }
  }
}

TEST(XmppStream, StanzaCapsEndTheStream) {
  const auto nested = [](orv::i32 depth) {
    std::string text;
    for (orv::i32 i = 0; i < depth; ++i) text += "<e>";
    for (orv::i32 i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  // The stanza element counts as the first level.
  {
    Stream::Xml reader;
    EXPECT_TRUE(reader.feed(orv::testing_support::bytes_of(kHeader + nested(Stream::kMaxStanzaDepth))));
    EXPECT_EQ(reader.queued(), 1u);
  }
  {
    Stream::Xml reader;
    EXPECT_FALSE(reader.feed(orv::testing_support::bytes_of(kHeader + nested(Stream::kMaxStanzaDepth + 1))));
    EXPECT_EQ(reader.failure(), Failure::NestedTooDeeply);
  }
  // Size: names, attributes and text as received ("m" 1 byte, "body" 4, then
  // the text); a stanza of exactly the cap passes, one byte more ends the
  // stream, and each stanza counts from zero.
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the cap");
    Stream::Xml reader;
    ASSERT_TRUE(reader.feed(orv::testing_support::bytes_of(kHeader)));
    const std::string stanza =
        "<m><body>" + std::string(static_cast<std::size_t>(Stream::kMaxStanzaBytes - 5 + (over ? 1 : 0)), 'x') +
        "</body></m>";
    const bool accepted = reader.feed(orv::testing_support::bytes_of(stanza + stanza));
    EXPECT_EQ(accepted, !over);
    EXPECT_EQ(reader.queued(), over ? 0u : 2u);
    EXPECT_EQ(reader.failure(), over ? Failure::StanzaTooLarge : Failure::None);
  }
}

// A loopback TCP listener standing for the server: the test writes and
// reads its side of the connection directly.
class LoopbackServer {
 public:
  LoopbackServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(m_listener, 1), 0);
    EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
  }
  ~LoopbackServer() {
    if (m_peer >= 0) ::close(m_peer);
    ::close(m_listener);
  }
  orv::network::address target() const {
    orv::network::address out;
    EXPECT_TRUE(orv::network::parse_ipv4("127.0.0.1", out.ipv4));
    out.port = m_port;
    return out;
  }
  void accept() {
    m_peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A missing byte fails the test instead of hanging it.
    const timeval patience{20, 0};
    EXPECT_EQ(::setsockopt(m_peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(m_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What the client wrote so far (waits until `count` bytes arrived).
  std::string received(std::size_t count) {
    std::string out(count, '\0');
    EXPECT_EQ(::recv(m_peer, out.data(), count, MSG_WAITALL), static_cast<ssize_t>(count));
    return out;
  }

 private:
  int m_listener = -1;
  int m_peer = -1;
  orv::u16 m_port = 0;
};

constexpr orv::u32 kPatienceMs = 20000;

// A session's side of the stream: counts the notifications, installing its
// messages again after each, and reads one stanza per stanza notification
// when asked to.
class XmppStreamWire : public ::testing::Test {
 protected:
  XmppStreamWire() : connection(communicator), stream(connection, "XmppTest[1]") {
    connection.connect(orv::network::address(), server.target(), orv::network::stream_socket_options{});
    server.accept();
    EXPECT_TRUE(orv::message_loop::run_until(
        [this] { return connection.state() == orv::network::connection2::connected; }, kPatienceMs));
    armStanza();
    armEnded();
    stream.startReading();
  }

  void armStanza() {
    stream.setStanzaMessage(orv::make_fun_message(ORV_HERE, [this] {
      ++stanzaNotifications;
      // A session reads one stanza and installs its message again; this one
      // may hold back, and then installs it when it reads again.
      if (!readOnNotification) return;
      readOne();
      armStanza();
    }));
  }
  void armEnded() {
    stream.setEndedMessage(orv::make_fun_message(ORV_HERE, [this] {
      ++endedNotifications;
      armEnded();
    }));
  }
  void readOne() {
    orv::xml::tree stanza;
    stream.read(stanza);
    received.push_back(std_text(orv::xml::to_string(stanza)));
  }
  bool waitFor(const std::function<bool()>& done) {
    return orv::message_loop::run_until([&done] { return done(); }, kPatienceMs);
  }

  orv::message_loop loop;
  LoopbackServer server;
  orv::network::communicator2 communicator;
  orv::network::connection2 connection;
  Stream stream;
  bool readOnNotification = true;
  int stanzaNotifications = 0;
  int endedNotifications = 0;
  std::vector<std::string> received;
};

TEST_F(XmppStreamWire, DeliversEachStanzaInItsOwnTurnThenTheEnd) {
  server.send(std::string(kHeader) + "<presence/><message><body>one</body></message>");
  ASSERT_TRUE(waitFor([this] { return received.size() == 2; }));
  // A stanza split over reads arrives once, when its end tag is there.
  server.send("<message><bo");
  orv::message_loop::pump_for(50);
  EXPECT_EQ(received.size(), 2u);
  server.send("dy>two</body></message></stream:stream>");
  ASSERT_TRUE(waitFor([this] { return endedNotifications == 1; }));
  EXPECT_EQ(received, (std::vector<std::string>{"<presence/>", "<message><body>one</body></message>",
                                                "<message><body>two</body></message>"}));
  EXPECT_TRUE(stream.isEnded());
  orv::message_loop::pump_for(20);
  EXPECT_EQ(endedNotifications, 1);
}

TEST_F(XmppStreamWire, InputFailingBeforeTheRootEndsTheStream) {
  // A server speaking something else: the owner hears of the end at once.
  server.send("<!DOCTYPE html><html>");
  ASSERT_TRUE(waitFor([this] { return endedNotifications == 1; }));
  EXPECT_FALSE(stream.isRootSeen());
  EXPECT_TRUE(received.empty());
}

TEST_F(XmppStreamWire, PausesReadingWhileManyStanzasWait) {
  readOnNotification = false;
  const orv::u32 total = 600;
  std::string burst = kHeader;
  for (orv::u32 i = 0; i < total; ++i) burst += "<a/>";
  server.send(burst);
  ASSERT_TRUE(waitFor([this] { return stream.queued() >= Stream::kPauseQueued; }));
  orv::message_loop::pump_for(50);
  // Reading stopped: what one read holds may go beyond the mark, no more.
  const orv::u32 paused = stream.queued();
  EXPECT_LT(paused, Stream::kPauseQueued + Stream::kReadBytes / 4);
  // Reading resumes once half have been taken, and nothing is lost.
  while (stream.queued() > Stream::kResumeQueued) readOne();
  readOnNotification = true;
  armStanza();
  ASSERT_TRUE(waitFor([this] { return received.size() == total; }));
}

TEST_F(XmppStreamWire, WritesHeaderStanzasAndCloseWithSecretsOutOfTheLog) {
  orv::testing_support::incident_log incidents;
  stream.writeHeader("example.com");
  const std::string header =
      "<stream:stream to=\"example.com\" xml:lang=\"en\" version=\"1.0\" "
      "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">\n";
  EXPECT_EQ(server.received(header.size()), header);

  orv::xml::tree auth(orv::stable_string("xmpp-sasl:auth"), orv::stable_string("AGFsaWNlAHNlY3JldA=="));
  declarePrefix(auth, Namespace::Sasl);
  auth.attributes["mechanism"].value = orv::stable_string("PLAIN");
  stream.writeStanza(auth);
  const std::string wire =
      "<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">AGFsaWNlAHNlY3JldA==</auth>\n";
  EXPECT_EQ(server.received(wire.size()), wire);

  // A received challenge and Jingle keys stay out of the log too.
  server.send(std::string(kHeader) +
              "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>bm9uY2U9IjEyMyI=</challenge>"
              "<iq type='set' id='j'><jingle xmlns='urn:xmpp:jingle:1'><content><description "
              "xmlns='urn:xmpp:jingle:apps:rtp:1'><encryption><crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_80' "
              "key-params='inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32'/></encryption></description>"
              "</content></jingle></iq>");
  ASSERT_TRUE(waitFor([this] { return received.size() == 2; }));
  EXPECT_NE(received[1].find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos);

  // After close nothing is written; reset makes writing possible again.
  stream.close();
  stream.write("<presence/>");
  stream.reset();
  stream.write("<x/>");
  EXPECT_EQ(server.received(21), "</stream:stream>\n<x/>");

  incidents.deliver();
  std::string logged;
  for (const auto& entry : incidents.entries) logged += std_text(entry->message) + "\n";
  for (const char* secret : {"AGFsaWNlAHNlY3JldA==", "bm9uY2U9IjEyMyI=", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(logged.find("Xmpp::Stream::write\n<auth mechanism=\"PLAIN\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("Xmpp::Stream::read\n<challenge"), std::string::npos) << logged;
  EXPECT_NE(logged.find("key-params=\"inline:********|2^20|1:32\""), std::string::npos) << logged;
}

}  // namespace
}  // namespace Xmpp
