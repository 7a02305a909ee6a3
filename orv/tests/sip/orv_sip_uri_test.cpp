/*
 * Checks how sip, sips and tel URIs become tree nodes: scheme, user, password, host and port as
 * attributes, and parameters and headers as child nodes. Most tests pass a table to check_uris,
 * which parses each text into a new node and compares a one-line rendering of it. Other tests pin
 * down what happens to a node that already holds data, and that the fast reading and the grammar
 * give equal trees. The torture message tests cut the URIs out of whole SIP messages with small
 * helpers of their own, run them through parse_uri, and compare the failures with a list by file
 * name.
 */
#include "orv_sip_uri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_ascii.h"
#include "orv_sip_grammar.h"
#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;
using testing_support::view_of;

// Makes NUL and control bytes visible, so that "a%00b" can be expected as "a\x00b" in a table of
// plain C strings, which a real NUL would cut short.
std::string printable(string_const_ref text) {
  std::string out;
  for (const char c : text) {
    // Without the unsigned conversion a byte such as 0xE9 could be negative as a char and print as
    // FFFFFFE9 instead of E9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps the order of the map, so the expected texts also fix the order in which attributes are
// created. A parameter without a value shows as "lr=", the same as one with an empty value.
std::string render_map(const small_string_map& map) {
  std::string out;
  for (i32 i = 0; i < map.size(); ++i) {
    if (i > 0) out += ' ';
    out += printable(map.pair(i).key) + "=" + printable(map.pair(i).value);
  }
  return out;
}

// A URI node as one line: its attributes in order, then each child as
// Name{key=value ...}.
std::string render(const xml::tree& uri) {
  // Only the attributes of the node and of its direct children are shown; data and deeper nodes
  // would go unnoticed here.
  std::string out = render_map(uri.attributes);
  for (const xml::tree* child : uri.children) {
    out += " " + std_text(child->name) + "{" + render_map(child->attributes) + "}";
  }
  return out;
}

// "" marks a text that must be rejected.
struct uri_case {
  const char* text;
  const char* node;
};

void check_uris(std::initializer_list<uri_case> cases) {
  for (const uri_case& c : cases) {
    SCOPED_TRACE(c.text);
    xml::tree uri(names::uri);
    const bool accepted = parse_uri(uri, c.text);
    // An empty expected text stands for refusal, which cannot be mixed up with a success, since an
    // accepted URI renders at least its scheme. A mismatch does not stop the table, so one run
    // reports every bad row.
    EXPECT_EQ(accepted, *c.node != '\0');
    if (accepted) {
      EXPECT_EQ(render(uri), c.node);
      EXPECT_EQ(std_text(uri.name), "Uri");
    }
  }
}

TEST(SipUri, SipAndSipsUris) {
  // Parameters and headers have opposite rules for a missing value: ";lr" is fine and ";x=" is
  // refused, whereas "?x=" is fine and "?x" is refused. The scheme is lowered but the host keeps
  // its case. A second port, as in "b:5060:5061", is accepted and dropped. A password that is
  // empty is still an attribute, unlike one that is absent.
  check_uris({
      {"sip:alice@proxy:5060;transport=tcp?subject=hi&x=",
       "scheme=sip user=alice host=proxy port=5060 Params{transport=tcp} Headers{subject=hi x=}"},
      {"sip:alice:secret@proxy", "scheme=sip user=alice password=secret host=proxy"},
      {"sip:alice:@proxy", "scheme=sip user=alice password= host=proxy"},
      {"sip:al%69ce:p%41ss@proxy", "scheme=sip user=alice password=pAss host=proxy"},
      {"SIPS:a@B", "scheme=sips user=a host=B"},
      {"sip:proxy", "scheme=sip host=proxy"},
      {"sip:proxy;lr", "scheme=sip host=proxy Params{lr=}"},
      {"sips:[2001:db8::1]:5061;maddr=x", "scheme=sips host=[2001:db8::1] port=5061 Params{maddr=x}"},
      {"sip:%41lice@proxy", "scheme=sip user=Alice host=proxy"},
      {"sip:a%2541@h", "scheme=sip user=a%41 host=h"},
      {"sip:a@b:5060:5061", "scheme=sip user=a host=b port=5060"},
      {"sip:a@b;lr", "scheme=sip user=a host=b Params{lr=}"},
      // A later parameter of the same name replaces the value; one without
      // "=" leaves it.
      {"sip:a@b;lr=1;lr;x=2;x=3", "scheme=sip user=a host=b Params{lr=1 x=3}"},
      {"sip:a@b;%6C%72=%74", "scheme=sip user=a host=b Params{lr=t}"},
      {"sip:a@b?%61=%62&c=&a=d", "scheme=sip user=a host=b Headers{a=d c=}"},
      // The host is never unescaped; "%" is a token character.
      {"sip:a@host%20x", "scheme=sip user=a host=host%20x"},
      // Escapes may produce NUL and control bytes; values stay length-counted.
      {"sip:a%00b@h;p=%0D%0A", "scheme=sip user=a\\x00b host=h Params{p=\\x0D\\x0A}"},
      {"sip:a@b;x=", ""},
      {"sip:a@b?", ""},
      {"sip:a@b;x=y=z", ""},
      {"sip:a@b c", ""},
      {"sip:a@b?x", ""},
      {"sip:@b", ""},
      {"sip:a@", ""},
      {"sip:a@b:", ""},
      {"sip:a@b:5x", ""},
      {"sip:a@[::1", ""},
      {"sip:a@b@c", ""},
      {"sip:", ""},
      {"sips:", ""},
  });
}

TEST(SipUri, TelephoneNumberUserParts) {
  // The user is cut at ";" only when the part before it reads as a telephone number: "987;ext=1"
  // gives the user 987 and UserParams, while "alice;day=tuesday" stays whole. Since the cut comes
  // after unescaping, "%2B1%3Bisub=2" is first turned into "+1;isub=2" and then split.
  check_uris({
      {"sip:+1-212-555-0101;phone-context=home@proxy;user=phone",
       "scheme=sip user=+1-212-555-0101 host=proxy Params{user=phone} UserParams{phone-context=home}"},
      // "alice" is no telephone number: the user stays as it is.
      {"sip:alice@proxy", "scheme=sip user=alice host=proxy"},
      {"sip:alice;day=tuesday@atlanta.com", "scheme=sip user=alice;day=tuesday host=atlanta.com"},
      // Hex digits read as a local number: same user, no UserParams.
      {"sip:bad@h", "scheme=sip user=bad host=h"},
      {"sip:987;ext=1@h", "scheme=sip user=987 host=h UserParams{ext=1}"},
      // The number is read after unescaping.
      {"sip:%2B1%3Bisub=2@h", "scheme=sip user=+1 host=h UserParams{isub=2}"},
  });
}

TEST(SipUri, TelUris) {
  // After "+" only decimal digits and separators count, with at least one digit, so "+1a" and "+-"
  // fail. Without "+" the number is local and may hold hex digits, "*" and "#", which is why "abc"
  // passes. Parameters go to Params here, not to UserParams as for a sip user part.
  check_uris({
      {"tel:+1-212-555-0101;ext=101", "scheme=tel user=+1-212-555-0101 Params{ext=101}"},
      {"TEL:7042;phone-context=home", "scheme=tel user=7042 Params{phone-context=home}"},
      {"tel:*#", "scheme=tel user=*#"},
      {"tel:abc", "scheme=tel user=abc"},
      {"tel:(0)-1", "scheme=tel user=(0)-1"},
      {"tel:+-1", "scheme=tel user=+-1"},
      // tel parameters are kept as written.
      {"tel:1;a%41=%42;flag", "scheme=tel user=1 Params{a%41=%42 flag=}"},
      {"tel:+", ""},
      {"tel:", ""},
      {"tel:+1a", ""},
      {"tel:+-", ""},
      {"tel:1;", ""},
      {"tel:1;a=", ""},
      {"tel:1 ", ""},
  });
}

TEST(SipUri, OtherSchemesFailAtThePrefix) {
  // "si" and "" are shorter than any prefix, so the prefix test must mind the length. Leading
  // white space is not skipped.
  check_uris({{"mailto:x@y", ""}, {"sip", ""}, {"si", ""}, {"", ""}, {"http://h/", ""}, {" sip:a@b", ""}});
}

// RFC 3261 section 19.1.3 and RFC 3966 sections 5.1.4-5.1.5 and 6.
TEST(SipUri, RfcExamples) {
  // Numbers keep their "-" separators as written, so two spellings of one telephone number give
  // different user values.
  check_uris({
      {"sip:alice@atlanta.com", "scheme=sip user=alice host=atlanta.com"},
      {"sip:alice:secretword@atlanta.com;transport=tcp",
       "scheme=sip user=alice password=secretword host=atlanta.com Params{transport=tcp}"},
      {"sips:alice@atlanta.com?subject=project%20x&priority=urgent",
       "scheme=sips user=alice host=atlanta.com Headers{subject=project x priority=urgent}"},
      {"sip:+1-212-555-1212:1234@gateway.com;user=phone",
       "scheme=sip user=+1-212-555-1212 password=1234 host=gateway.com Params{user=phone}"},
      {"sips:1212@gateway.com", "scheme=sips user=1212 host=gateway.com"},
      {"sip:alice@192.0.2.4", "scheme=sip user=alice host=192.0.2.4"},
      {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com",
       "scheme=sip host=atlanta.com Params{method=REGISTER} Headers{to=alice@atlanta.com}"},
      {"sip:alice;day=tuesday@atlanta.com", "scheme=sip user=alice;day=tuesday host=atlanta.com"},
      {"tel:+1-201-555-0123", "scheme=tel user=+1-201-555-0123"},
      {"tel:7042;phone-context=example.com", "scheme=tel user=7042 Params{phone-context=example.com}"},
      {"tel:863-1234;phone-context=+1-914-555", "scheme=tel user=863-1234 Params{phone-context=+1-914-555}"},
  });
}

TEST(SipUri, FailureLeavesTheNodeAndSuccessReplacesIt) {
  // A node holding something, and an empty one (which parse_uri fills in
  // place).
  xml::tree filled("Contact-Uri");
  filled.attributes["keep"].value = "1";
  filled["Params"].attributes["old"].value = "x";
  // The loop variable is a copy, because parse_uri changes it. Both starting states must behave
  // alike to the caller, although the empty node is written to while the text is still being read.
  for (xml::tree uri : {filled, xml::tree("Empty")}) {
    const xml::tree before(uri);
    // The texts fail at different depths: "mailto:a@b" at the scheme, "tel:+" in the number, and
    // "sip:a@b;x=" only at its very end, when user and host have already been read.
    for (const char* bad : {"sip:a@b c", "tel:+", "mailto:a@b", "sip:a@b;x="}) {
      EXPECT_FALSE(parse_uri(uri, bad));
      // The lower readers promise the same on failure, even though on success they add to the node
      // instead of replacing it.
      EXPECT_FALSE(parse_sip_uri(uri, bad));
      EXPECT_FALSE(parse_tel_uri(uri, bad));
      EXPECT_TRUE(uri == before) << bad;
    }
    ASSERT_TRUE(parse_uri(uri, "sip:+1;ext=2@b"));
    EXPECT_EQ(std_text(uri.name), "Uri");
    // Nothing of "keep" or of the old Params may survive, so a caller can use one node for several
    // URIs through parse_uri.
    EXPECT_EQ(render(uri), "scheme=sip user=+1 host=b UserParams{ext=2}");
  }
}

// An empty node is filled while the text is read; where the one pass is not
// sure (a user part told from a host and port only by a later "@", parts
// the grammar must judge) the node is emptied and the grammar decides.
TEST(SipUri, OnePassReadingAgreesWithTheGrammar) {
  // Until an "@" or the end is seen, "a:5060" could be a user with a password or a host with a
  // port. Several of these texts are chosen so that the first guess may be wrong, and others hold
  // characters or escapes that not every part allows.
  for (const char* text : {"sip:a:b;c@h", "sip:a:5060", "sip:a;x=1:5060", "sip:a:b:c@h", "sip:h:1:2;lr?x=1",
                           "sip:a`b", "sip:a`b@h", "sip:a:@h", "sip:@h", "sip:a@b@c", "sip:h;x=a@b", "sip:a%zz@h",
                           "sip:a%3Bx=1@h", "sip:h?a=b@c", "sip:a@h;%zz", "sip:a@h;lr?x=1;y", "sips:a:b@[::1]:5;x",
                           "sip:h;a=1;A=2;a;b=%41", "sip:+1;ext=2@h;user=phone"}) {
    xml::tree one_pass;
    xml::tree by_grammar;
    const bool accepted = parse_uri(one_pass, text);
    // Only agreement is tested, not the right answer, which the tables above settle. The last
    // argument keeps the second call off the one-pass way.
    EXPECT_EQ(parse_uri(by_grammar, text, grammar::read_path::grammar_only), accepted) << text;
    // Compared for refused texts too: both nodes must then still be empty, so a half-filled tree
    // left by the fast way would show up here.
    EXPECT_TRUE(one_pass == by_grammar) << text << ": " << render(one_pass) << " / " << render(by_grammar);
  }
}

// The readers below parse_uri write into the node they are given: found or
// created attributes and children, the name untouched.
TEST(SipUri, ReadersFillAnExistingNode) {
  xml::tree uri("Target");
  uri.attributes["host"].value = "old";
  uri["Params"].attributes["lr"].value = "";
  ASSERT_TRUE(parse_sip_uri(uri, "sip:+1;ext=2@new;transport=udp"));
  EXPECT_EQ(std_text(uri.name), "Target");
  // "host" existed before, so it takes the new value in its old place and stays ahead of "scheme".
  // The user is still "+1;ext=2", because splitting off UserParams is done by parse_uri and not by
  // this reader.
  EXPECT_EQ(render(uri), "host=new scheme=sip user=+1;ext=2 Params{lr= transport=udp}");
  ASSERT_TRUE(parse_tel_uri(uri, "tel:5;ext=9"));
  // Host and transport are left from the sip URI before, so a caller of these readers must start
  // from an empty node if old parts are not wanted.
  EXPECT_EQ(render(uri), "host=new scheme=tel user=5 Params{lr= transport=udp ext=9}");
}

// ---------------------------------------------------------------------------
// The URIs of the RFC 4475 torture messages: every Request-URI, and every URI
// in the name-addr headers, read as the message reader will read them.

std::vector<std::string> unfolded_lines(const std::string& message) {
  // Without an empty line the search gives npos, and substr then takes the whole message as the
  // head.
  const std::size_t head_end = message.find("\r\n\r\n");
  const std::string head = message.substr(0, head_end);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // With "<=" even an empty head yields one empty line, so the result is never empty and outcomes
  // may read lines[0] without a check. The loop still ends, because the last step sets the
  // position to two past the end.
  while (at <= head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    // A line that begins with a blank continues the header before it, and its leading blanks
    // shrink to one space. The very first line has nothing to join and is kept with its blanks.
    if (!lines.empty() && !line.empty() && ascii::is_blank(line[0])) {
      lines.back() += " " + line.substr(line.find_first_not_of(" \t"));
    } else {
      lines.push_back(line);
    }
    at = end + 2;
  }
  return lines;
}

std::string trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  // Text of blanks alone must leave here, since substr throws when it starts at npos.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

std::string lower(std::string text) {
  for (char& c : text) c = orv::ascii::to_lower(c);
  return text;
}

bool has_uri_scheme(const std::string& uri) {
  const std::string l = lower(uri);
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the whole text. A URI with a leading space therefore counts as having another scheme.
  return l.rfind("sip:", 0) == 0 || l.rfind("sips:", 0) == 0 || l.rfind("tel:", 0) == 0;
}

// One line per URI or address value: "<where> <text> -> <outcome>".
std::string outcomes(const std::string& message) {
  std::ostringstream out;
  const std::vector<std::string> lines = unfolded_lines(message);
  // A status line carries no URI, so responses contribute only their address headers.
  if (lines[0].rfind("SIP/", 0) != 0) {
    const std::size_t first = lines[0].find(' ');
    const std::size_t second = lines[0].rfind(' ');
    // With a single space both searches find the same position, and there is no text between them
    // to read.
    if (first != std::string::npos && second > first) {
      const std::string uri = lines[0].substr(first + 1, second - first - 1);
      xml::tree node;
      out << "request-uri " << uri << " -> "
          << (!has_uri_scheme(uri)            ? "other scheme"
              : parse_uri(node, view_of(uri)) ? "ok"
                                              : "rejected")
          << "\n";
    }
  }
  // Lower case names, with the compact forms "t", "f" and "m" beside the long ones, since a
  // message may use either; the header name is lowered before the search.
  static const char* const kAddressHeaders[] = {"to", "t",     "from",         "f",       "contact",
                                                "m",  "route", "record-route", "reply-to"};
  grammar::name_addr_reader reader;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trimmed(lines[i].substr(0, colon)));
    if (std::find(std::begin(kAddressHeaders), std::end(kAddressHeaders), name) == std::end(kAddressHeaders)) continue;
    const std::string value = trimmed(lines[i].substr(colon + 1));
    array<grammar::node> nodes;
    // When the grammar refuses the header value there are no nodes to cut a URI from, so the whole
    // value is reported and the other headers go on.
    if (!grammar::read(reader, view_of(value), nodes)) {
      out << name << " value " << value << " -> rejected\n";
      continue;
    }
    using rule = grammar::name_addr::rule;
    // The last node holds the outermost list. Each list has one entry and, if more addresses
    // follow, a nested list with the rest, so "a, b" takes two rounds.
    const grammar::node* list = nodes.back().child(rule::address_list);
    for (; list != nullptr; list = list->child(rule::address_list)) {
      const grammar::node* entry = list->child(rule::address_entry);
      const grammar::node* spec = entry->child(rule::plain_addr_spec);
      // An entry is either a bare address or a name_addr with the address inside it; the second
      // lookup relies on that and does not test for null.
      if (spec == nullptr) spec = entry->child(rule::name_addr)->child(rule::addr_spec);
      // Without brackets the grammar gives white space before ";" to the
      // addr-spec (wsinv.dat: 'sip:vivekg@chair-dnrc.example.com ;tag=...');
      // it is no part of the URI.
      const std::string uri = trimmed(value.substr(spec->begin, spec->end - spec->begin));
      xml::tree node;
      out << name << " " << uri << " -> "
          << (!has_uri_scheme(uri)            ? "other scheme"
              : parse_uri(node, view_of(uri)) ? "ok"
                                              : "rejected")
          << "\n";
    }
  }
  return out.str();
}

TEST(SipUri, TortureMessageUris) {
  // What is not "ok", by file; every other URI of the 49 messages reads.
  // The request lines are split naively at their first and last space, so
  // the malformed ones show up as unreadable URIs.
  const std::map<std::string, std::string> kNotOk = {
      {"badinv01.dat", "contact value \"Joe\" <sip:joe@example.org>;;;; -> rejected\n"},
      {"quotbal.dat", "to value \"Mr. J. User <sip:j.user@example.com> -> rejected\n"},
      {"ltgtruri.dat", "request-uri <sip:user@example.com> -> other scheme\n"},
      {"lwsruri.dat", "request-uri sip:user@example.com; lr -> rejected\n"},
      {"lwsstart.dat", "request-uri  sip:user@example.com  -> other scheme\n"},
      {"trws.dat", "request-uri sip:remote-target@example.com SIP/2.0  -> rejected\n"},
      {"spacesinaddr.dat", "to value \"Watson, Thomas\" < sip:t.watson@example.org > -> rejected\n"},
      {"baddn.dat",
       "from value Bell, Alexander <sip:a.g.bell@example.com>;tag=43 -> rejected\n"
       "to value Watson, Thomas <sip:t.watson@example.org> -> rejected\n"},
      {"unkscm.dat", "request-uri nobodyKnowsThisScheme:totallyopaquecontent -> other scheme\n"},
      {"novelsc.dat", "request-uri soap.beep://192.0.2.103:3002 -> other scheme\n"},
      {"unksm2.dat",
       "to isbn:2983792873 -> other scheme\nfrom http://www.example.com -> other scheme\n"
       "contact name:John_Smith -> other scheme\n"},
  };
  const std::string index = testing_support::read_test_data("rfc4475-sip-torture/index.tsv");
  std::istringstream rows(index);
  std::string row;
  // Dropped because its first column would otherwise be taken for the name of a message file.
  std::getline(rows, row);  // the column names
  int files = 0;
  while (std::getline(rows, row)) {
    const std::string file = row.substr(0, row.find('\t'));
    SCOPED_TRACE(file);
    std::istringstream lines(outcomes(testing_support::read_test_data("rfc4475-sip-torture/" + file)));
    std::string line;
    std::string not_ok;
    int uris = 0;
    while (std::getline(lines, line)) {
      ++uris;
      // The length test comes first because size() - 5 would wrap round for a shorter line and
      // make compare throw. Failures are gathered in message order, so the expected texts must
      // list them in the order of the headers.
      if (line.size() < 5 || line.compare(line.size() - 5, 5, "-> ok") != 0) not_ok += line + "\n";
    }
    // A file that yields no line at all would have no failures either, so this keeps a broken
    // extraction from passing as success.
    EXPECT_GT(uris, 0);
    const auto expected = kNotOk.find(file);
    // A file that is not in the map must have no failures, so a new refusal anywhere is reported
    // with its text.
    EXPECT_EQ(not_ok, expected == kNotOk.end() ? "" : expected->second);
    ++files;
  }
  // Guards against a short or empty index, with which the loop would check little or nothing and
  // still pass.
  EXPECT_EQ(files, 49);
}

// Values of the URIs that RFC 4475 built to test escaping and odd characters.
TEST(SipUri, TortureMessageValues) {
  // Parts are split before they are unescaped, so "%3A" and "%40" in a user do not act as ":" and
  // "@". In the long intmeth.dat URI the "?" and ";" belong to the user because an "@" follows,
  // and the first ":" starts the password. "v%61lue%25%34%31" ends as "value%41", since a decoded
  // "%" is not read again.
  check_uris({
      // esc01.dat
      {"sip:sips%3Auser%40example.com@example.net", "scheme=sip user=sips:user@example.com host=example.net"},
      {"sip:%75se%72@example.com", "scheme=sip user=user host=example.com"},
      {"sip:I%20have%20spaces@example.net", "scheme=sip user=I have spaces host=example.net"},
      {"sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31",
       "scheme=sip user=caller host=host5.example.net Params{lr= name=value%41}"},
      // escnull.dat
      {"sip:null-%00-null@example.com", "scheme=sip user=null-\\x00-null host=example.com"},
      {"sip:%00%00@host5.example.com", "scheme=sip user=\\x00\\x00 host=host5.example.com"},
      // semiuri.dat
      {"sip:user;par=u%40example.net@example.com", "scheme=sip user=user;par=u@example.net host=example.com"},
      // intmeth.dat
      {"sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com",
       "scheme=sip user=1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;* "
       "password=&it+has=1,weird!*pas$wo~d_too.(doesn't-it) host=example.com"},
      // inv2543.dat
      {"sip:+13035551111@ift.client.example.net;user=phone",
       "scheme=sip user=+13035551111 host=ift.client.example.net Params{user=phone}"},
      // regescrt.dat: a URI header that holds a whole name-addr.
      {"sip:user@example.com?Route=%3Csip:sip.example.com%3E",
       "scheme=sip user=user host=example.com Headers{Route=<sip:sip.example.com>}"},
  });
}

}  // namespace
}  // namespace orv::network::sip
