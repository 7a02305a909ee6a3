#include "orv_sip_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orv_sip_error.h"
#include "orv_sip_printer.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip::layer::message {
namespace {

using testing::crlf;
using testing::pretty;
using testing_support::std_text;
using testing_support::view_of;

// What one reader made of some inputs: per message "ok", "flawed" or
// "ill-formed", and the messages themselves.
struct outcome {
  std::vector<auto_ptr<raw_message>> messages;
  bool failed = false;
  bool inside_message = false;

  const xml::tree& tree(std::size_t index = 0) const { return *messages.at(index)->tree; }
  std::string body(std::size_t index = 0) const { return std_text(tree(index).child("Body").data); }
  std::string header(const char* name, std::size_t index = 0) const {
    return std_text(tree(index).child("Headers").child(name).data);
  }
};

outcome feed_all(framing mode, const std::vector<std::string>& inputs, const reader_limits& limits = {}) {
  reader in(mode, limits);
  received_queue out(limits.queued_messages);
  outcome result;
  for (const std::string& input : inputs) {
    if (!in.feed(out, view_of(input))) result.failed = true;
    while (auto_ptr<raw_message> message = out.pop())
      result.messages.push_back(std::move(message));
  }
  result.inside_message = in.is_inside_message();
  if (result.failed) {
    EXPECT_FALSE(in.errors().empty());
    EXPECT_EQ(in.errors()[0].domain, &error::domain());
    EXPECT_EQ(in.errors()[0].code, error::protocol_violation);
    EXPECT_EQ(std_text(in.errors()[in.errors().size() - 1].note), "Received ill-formed message.");
  }
  return result;
}

const char kOptions[] =
    "OPTIONS sip:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1;received=[2001:db8::1]\n"
    "To: <sip:bob@example.com>\n"
    "From: <sip:alice@example.com>;tag=1\n"
    "Call-ID: c1\n"
    "CSeq: 1 OPTIONS\n";

std::string options_with(const std::string& more_headers, const std::string& body = "") {
  return crlf(std::string(kOptions) + more_headers + "\n") + body;
}

TEST(SipReader, LinesFoldingAndStartLine) {
  // Blank lines and white space before a start line are skipped.
  outcome skipped = feed_all(framing::datagram, {"\r\n\r\n  \t" + options_with("Content-Length: 0\n")});
  ASSERT_EQ(skipped.messages.size(), 1u);
  EXPECT_EQ(std_text(skipped.tree().attributes.get("method")), "OPTIONS");

  // A continuation keeps its leading white space and loses the CR LF; a line
  // of spaces joins the line before it; a line without ':' is skipped.
  outcome folded =
      feed_all(framing::datagram, {options_with("Subject: a\n b\nX-Spaces: x\n   \nFoo\nContent-Length: 0\n")});
  ASSERT_EQ(folded.messages.size(), 1u);
  EXPECT_EQ(folded.header("Subject"), "a b");
  EXPECT_EQ(folded.header("X-Spaces"), "x");
  EXPECT_EQ(&folded.tree().child("Headers").child("Foo"), &xml::tree::empty());

  // A continuation right after the start line continues the start line.
  outcome start = feed_all(framing::datagram, {crlf("OPTIONS sip:bob@example.com\n SIP/2.0\nCall-ID: x\n\n")});
  ASSERT_EQ(start.messages.size(), 1u);
  EXPECT_EQ(std_text(start.tree().attributes.get("version")), "SIP/2.0");

  // "sip/2.0" in lower case is not a status line.
  outcome lower = feed_all(framing::datagram, {crlf("sip/2.0 200 OK\nCall-ID: x\n\n")});
  ASSERT_EQ(lower.messages.size(), 1u);
  EXPECT_EQ(std_text(lower.tree().name), "Request");
  EXPECT_EQ(std_text(lower.tree().attributes.get("method")), "sip/2.0");

  // Received normalisation, and a "Body" node in every message.
  EXPECT_EQ(
      std_text(
          skipped.tree().child("Headers").child("Via-List").children[0]->child("Params").attributes.get("received")),
      "2001:db8::1");
  EXPECT_NE(&skipped.tree().child("Body"), &xml::tree::empty());
}

TEST(SipReader, BareLineFeedsNeverEndAHeaderSection) {
  const std::string bare = std::string(kOptions) + "Content-Length: 0\n\n";
  outcome stream = feed_all(framing::stream, {bare});
  EXPECT_TRUE(stream.messages.empty());
  EXPECT_TRUE(stream.inside_message);
  EXPECT_FALSE(stream.failed);
  // A datagram that ends inside its header section is ill-formed.
  outcome datagram = feed_all(framing::datagram, {bare});
  EXPECT_TRUE(datagram.failed);
  ASSERT_EQ(datagram.messages.size(), 1u);
  EXPECT_FALSE(datagram.messages[0]->tree);
}

TEST(SipReader, ContentLengthFraming) {
  struct framing_case {
    const char* what;
    framing mode;
    std::vector<std::string> inputs;
    std::vector<std::string> bodies;  // of the messages read, in order
    bool failed;
  };
  const std::string no_length = options_with("");
  const std::vector<framing_case> cases = {
      {"datagram without Content-Length: the rest", framing::datagram, {no_length + "hello"}, {"hello"}, false},
      {"datagram without Content-Length or body", framing::datagram, {no_length}, {""}, false},
      // RFC 3261 section 18.3: on a stream a missing Content-Length is 0.
      {"stream without Content-Length", framing::stream, {no_length + no_length}, {"", ""}, false},
      {"leading zeros", framing::datagram, {options_with("Content-Length: 0005\n", "hello")}, {"hello"}, false},
      {"equal duplicates", framing::datagram, {options_with("l: 5\nContent-Length: 05\n", "hello")}, {"hello"}, false},
      {"bytes after the message in a datagram are dropped",
       framing::datagram,
       {options_with("l: 2\n", "hello") + options_with("l: 0\n")},
       {"he"},
       false},
      {"two messages in one chunk",
       framing::stream,
       {options_with("l: 2\n", "hi") + options_with("l: 3\n", "you")},
       {"hi", "you"},
       false},
      {"a body across chunks", framing::stream, {options_with("l: 5\n", "he"), "l", "lo"}, {"hello"}, false},
      {"keep-alives between messages",
       framing::stream,
       {"\r\n\r\n", options_with("l: 0\n"), "\r\n\r\n", options_with("l: 0\n")},
       {"", ""},
       false},
      {"fewer body bytes in a datagram", framing::datagram, {options_with("l: 9\n", "hello")}, {}, true},
      {"a letter", framing::datagram, {options_with("Content-Length: 5x\n", "hello")}, {}, true},
      {"negative", framing::datagram, {options_with("Content-Length: -1\n", "hello")}, {}, true},
      {"past 2^31 - 1", framing::stream, {options_with("Content-Length: 2147483648\n", "hello")}, {}, true},
      // Differing values leave the framing unknown.
      {"conflicting duplicates", framing::stream, {options_with("Content-Length: 13\nl: 5\n", "hello")}, {}, true},
  };
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.what);
    outcome result = feed_all(c.mode, c.inputs);
    EXPECT_EQ(result.failed, c.failed);
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < result.messages.size(); ++i) {
      if (result.messages[i]->tree) bodies.push_back(result.body(i));
    }
    EXPECT_EQ(bodies, c.bodies);
    if (c.failed) {
      // The ill-formed message is queued without a tree, the input left as
      // its body.
      ASSERT_FALSE(result.messages.empty());
      EXPECT_FALSE(result.messages.back()->tree);
    }
  }
}

TEST(SipReader, FailedReaderReadsNothingUntilReset) {
  reader in(framing::stream);
  received_queue out;
  EXPECT_FALSE(in.feed(out, view_of(crlf("INVITE\n\nrest"))));
  auto_ptr<raw_message> bad = out.pop();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->tree);
  EXPECT_EQ(std_text(bad->body), "rest");
  EXPECT_EQ(in.current_state(), reader::state::failed);
  EXPECT_FALSE(in.feed(out, view_of(options_with("l: 0\n"))));
  EXPECT_FALSE(in.feed(out, string_const_ref()));
  EXPECT_TRUE(out.empty());
  in.reset();
  EXPECT_TRUE(in.errors().empty());
  EXPECT_TRUE(in.feed(out, view_of(options_with("l: 0\n"))));
  EXPECT_EQ(out.size(), 1);
}

TEST(SipReader, RefusedHeaderKeepsTheMessageAndFlagsIt) {
  outcome result = feed_all(framing::datagram, {options_with("Contact: *;q=1\nl: 0\n")});
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_TRUE(result.messages[0]->flaws.has(flaw::header_rejected));
  EXPECT_EQ(result.header("Call-ID"), "c1");
}

// The reader and the printer agree on what a field may hold: a message
// whose tree the printer would refuse is flagged, and only such a message.
// A header name that is not a token is refused alone, like any header line
// its parser cannot read.
TEST(SipReader, FieldsThePrinterRefusesAreFlagged) {
  const std::string nul(1, '\0');
  struct row {
    const char* name;
    std::string headers;  // lines as they stand, each ending in CR LF
    bool flagged;
    bool rejected;  // a header line was refused
  };
  const row rows[] = {
      {"NUL in Subject", "Subject: a" + nul + "b\r\n", true, false},
      {"lone LF in Subject", "Subject: a\nb\r\n", true, false},
      {"lone CR in an unknown header", "X-Note: a\rb\r\n", true, false},
      {"lone CR in a Via parameter: the Via parser refuses it", "Via: SIP/2.0/UDP h2;branch=z9hG4bK\r2\r\n", false,
       true},
      {"lone CR in a Call-Info parameter", "Call-Info: <http://x>;purpose=a\rb\r\n", true, false},
      // The white space around a value, a lone LF too, is no part of it.
      {"lone LF trimmed off a value", "Subject:\nb\r\n", false, false},
      {"NUL as a quoted-pair of a display name", "Contact: \"a\\" + nul + "b\" <sip:c@x>\r\n", false, false},
      {"escaped NUL, CR and LF in a URI", "Contact: <sip:a%00b@x;p=%0D%0A?h=%0A>\r\n", false, false},
      {"a folded line", "Subject: a\r\n b\r\n", false, false},
      {"a header name with a space", "Bad Name: x\r\n", false, true},
      {"an empty header name", ": x\r\n", false, true},
      {"a header name with a NUL", "X" + nul + "Y: x\r\n", false, true},
      {"nothing unusual", "Subject: hello\r\n", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const framing mode : {framing::datagram, framing::stream}) {
      outcome result = feed_all(mode, {crlf(kOptions) + r.headers + "Content-Length: 0\r\n\r\n"});
      ASSERT_EQ(result.messages.size(), 1u);
      const raw_message& message = *result.messages[0];
      ASSERT_TRUE(message.tree);
      EXPECT_EQ(message.flaws.has(flaw::unprintable_field), r.flagged);
      EXPECT_EQ(message.flaws.has(flaw::header_rejected), r.rejected);
      string text;
      string refusal;
      EXPECT_EQ(try_print_message(text, *message.tree, print_options{}, &refusal), !r.flagged) << std_text(refusal);
      EXPECT_EQ(refusal.empty(), !r.flagged);
      for (const xml::tree* header : message.tree->child("Headers").children) {
        EXPECT_TRUE(is_token(header->name)) << std_text(header->name);
      }
    }
  }
}

// A peer cannot make the reader hold more than the limits: it fails as soon
// as a limit is passed, without waiting for the rest.
TEST(SipReader, LimitsMakeMessagesIllFormed) {
  reader_limits limits;
  limits.head_bytes = 1024;
  limits.header_lines = 20;
  limits.body_bytes = 4096;
  limits.queued_messages = 2;

  std::string long_line = options_with("");
  long_line.insert(long_line.size() - 2, "X-Long: " + std::string(2000, 'a') + "\r\n");
  EXPECT_TRUE(feed_all(framing::stream, {long_line}, limits).failed);
  // The same line trickling in: refused once the kept part passes the limit.
  std::vector<std::string> trickle;
  for (std::size_t at = 0; at < long_line.size(); at += 100) trickle.push_back(long_line.substr(at, 100));
  outcome trickled = feed_all(framing::stream, trickle, limits);
  EXPECT_TRUE(trickled.failed);

  std::string many_lines;
  for (int i = 0; i < 30; ++i) many_lines += "X-" + std::to_string(i) + ": 1\n";
  const std::string too_many = options_with(many_lines + "l: 0\n");
  EXPECT_TRUE(feed_all(framing::stream, {too_many}, limits).failed);
  // Judged when the section is complete, wherever the stream was cut.
  const std::size_t half = too_many.size() / 2;
  EXPECT_TRUE(feed_all(framing::stream, {too_many.substr(0, half), too_many.substr(half)}, limits).failed);
  outcome unfinished = feed_all(framing::stream, {too_many.substr(0, too_many.size() - 2)}, limits);
  EXPECT_FALSE(unfinished.failed);
  EXPECT_TRUE(unfinished.inside_message);

  // A huge Content-Length is refused at the end of the header section, not
  // after buffering the body.
  outcome huge = feed_all(framing::stream, {options_with("Content-Length: 2000000000\n", "a"), "b", "c"}, limits);
  EXPECT_TRUE(huge.failed);
  EXPECT_FALSE(huge.inside_message);
  EXPECT_TRUE(feed_all(framing::datagram, {options_with("", std::string(5000, 'x'))}, limits).failed);

  // Within the limits all is well.
  EXPECT_FALSE(feed_all(framing::stream, {options_with("l: 4096\n", std::string(4096, 'x'))}, limits).failed);

  // Three messages in one chunk for a queue of two.
  const std::string one = options_with("l: 0\n");
  outcome queued = feed_all(framing::stream, {one + one + one}, limits);
  EXPECT_TRUE(queued.failed);
  EXPECT_EQ(queued.messages.size(), 2u);
}

// The rows of the RFC 4475 index: file and category.
struct torture_entry {
  std::string file;
  std::string category;
};

std::vector<torture_entry> torture_index() {
  std::istringstream index(testing_support::read_test_data("rfc4475-sip-torture/index.tsv"));
  std::vector<torture_entry> entries;
  std::string line;
  std::getline(index, line);  // the column names
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    torture_entry entry;
    std::string section;
    std::getline(fields, entry.file, '\t');
    std::getline(fields, section, '\t');
    std::getline(fields, entry.category, '\t');
    entries.push_back(entry);
  }
  return entries;
}

std::string torture(const std::string& file) {
  return testing_support::read_test_data("rfc4475-sip-torture/" + file);
}

std::string printed(const xml::tree& tree) {
  string out;
  print_message(out, tree, print_options{});
  return std_text(out);
}

// What a reprint keeps of a tree: all but the texts the printer writes its
// own way, the Content-Length line (last, from the body) and the URI texts
// of addresses (escapes normalised; the "Uri" nodes must match).
std::string reprinted_form(const xml::tree& message) {
  xml::tree copy(message);
  copy["Headers"].children.erase_named("Content-Length");
  struct {
    void operator()(xml::tree& node) const {
      if (&node.child(names::uri) != &xml::tree::empty()) {
        small_string_map kept;
        for (i32 i = 0; i < node.attributes.size(); ++i) {
          if (!(node.attributes.pair(i).key == string_const_ref("uri"))) {
            kept[node.attributes.pair(i).key].value = node.attributes.pair(i).value;
          }
        }
        node.attributes = kept;
      }
      for (xml::tree* child : node.children) (*this)(*child);
    }
  } drop_uri_texts;
  drop_uri_texts(copy);
  return pretty(copy);
}

// The RFC 4475 messages, each read as one datagram: every valid message is
// read without a flaw and printed to a text that reads back to the same
// tree; every invalid one is refused or flagged by the reader; the others
// (for the transaction layer or the user agent to answer) are read.
TEST(SipReader, Rfc4475TortureMessages) {
  // Beyond syntax, these two carry faults the reader sees: an unknown URI
  // scheme in From and To, and two different Content-Lengths.
  const std::map<std::string, std::string> expected_others = {{"unksm2.dat", "flawed"}, {"mcl01.dat", "ill-formed"}};
  int files = 0;
  int invalid_caught = 0;
  for (const auto& [file, category] : torture_index()) {
    SCOPED_TRACE(file + " (" + category + ")");
    ++files;
    outcome result = feed_all(framing::datagram, {torture(file)});
    ASSERT_EQ(result.messages.size(), 1u);
    const raw_message& message = *result.messages[0];
    const std::string verdict = !message.tree ? "ill-formed" : message.flaws.empty() ? "ok" : "flawed";
    if (category == "valid") {
      string flaws;
      message.flaws.append_texts(flaws);
      EXPECT_EQ(verdict, "ok") << std_text(flaws);
      if (!message.tree) continue;
      const std::string text = printed(*message.tree);
      outcome again = feed_all(framing::datagram, {text});
      ASSERT_EQ(again.messages.size(), 1u);
      ASSERT_TRUE(again.messages[0]->tree) << text;
      EXPECT_EQ(reprinted_form(again.tree()), reprinted_form(*message.tree)) << text;
      EXPECT_EQ(again.header("Content-Length"), std::to_string(message.tree->child("Body").data.size()));
      EXPECT_EQ(printed(again.tree()), text);
    } else if (category == "invalid") {
      EXPECT_NE(verdict, "ok");
      if (verdict != "ok") ++invalid_caught;
    } else {
      const auto expected = expected_others.find(file);
      EXPECT_EQ(verdict, expected == expected_others.end() ? "ok" : expected->second);
    }
  }
  EXPECT_EQ(files, 49);
  EXPECT_EQ(invalid_caught, 19);
}

// However a stream cuts the bytes into chunks, the reader reads the same
// messages as from whole datagrams.
TEST(SipReader, RandomChunksReadLikeDatagrams) {
  std::vector<std::string> messages;
  for (const torture_entry& entry : torture_index()) {
    if (entry.category == "valid") messages.push_back(torture(entry.file));
  }
  for (const char* name : {"invite.sip", "ok.sip", "register.sip", "notify.sip"}) {
    messages.push_back(testing_support::read_test_data(std::string("sip-bench/") + name));
  }
  std::string stream;
  std::vector<std::string> expected;
  for (const std::string& text : messages) {
    outcome alone = feed_all(framing::datagram, {text});
    ASSERT_EQ(alone.messages.size(), 1u);
    ASSERT_TRUE(alone.messages[0]->tree);
    // On a stream every message needs its Content-Length: the printer
    // writes it.
    const std::string framed = printed(alone.tree());
    outcome reread = feed_all(framing::datagram, {framed});
    ASSERT_EQ(reread.messages.size(), 1u);
    stream += framed + "\r\n";
    expected.push_back(pretty(reread.tree()));
  }
  std::mt19937 random(3261);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t size = round == 0 ? 1 : random() % 200 + 1;
      chunks.push_back(stream.substr(at, size));
      at += size;
    }
    outcome chunked = feed_all(framing::stream, chunks);
    ASSERT_FALSE(chunked.failed);
    ASSERT_EQ(chunked.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pretty(chunked.tree(i)), expected[i]) << i;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orv::network::sip::layer::message
