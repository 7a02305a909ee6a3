/*
 * Checks how a set of media features is read from and written to the Params node of a header value
 * such as Contact, and how it is added to, queried and printed. header_value builds the input
 * trees, while written and params_text flatten the output to one line that can be compared as
 * text. The last test sends a set through writing and reading in both quoting forms and expects
 * the same set back.
 */
#include "orv_sip_feature_set.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;

// The Params of a header value as "name=value;..." in map order.
std::string params_text(const xml::tree& params) {
  // The "=" is written even when the value is empty, so a parameter without a value shows as
  // "audio=" in the expected texts.
  std::string out;
  for (i32 i = 0; i < params.attributes.size(); ++i) {
    if (i > 0) out += ";";
    out += std_text(params.attributes.pair(i).key) + "=" + std_text(params.attributes.pair(i).value);
  }
  return out;
}

// Builds the shape that read_params looks for: a node with one Params child whose attributes are
// the parameters.
xml::tree header_value(std::initializer_list<std::pair<const char*, const char*>> params) {
  xml::tree value("Contact");
  xml::tree& p = value.children.emplace_back(names::params);
  for (const auto& [name, text] : params) p.attributes[name].value = text;
  return value;
}

std::string written(const media_feature_set& set, quoting quote = quoting::quoted) {
  xml::tree params(names::params);
  set.write_params_node(params, quote);
  return params_text(params);
}

TEST(SipFeatureSet, ParameterNames) {
  struct Case {
    const char* tag;
    const char* param;
  };
  // A known tag loses "sip." in either case and keeps the case of the rest, so "SIP.Video" gives
  // "Video". Other tags get a "+" before the whole name. "sip.audiox" shows that the entire name
  // has to match, and plain "audio" becomes "+audio" so that it cannot be taken for sip.audio.
  const Case to_param[] = {{"sip.audio", "audio"},
                           {"SIP.Video", "Video"},
                           {"sip.isfocus", "isfocus"},
                           {"sip.instance", "+sip.instance"},
                           {"g.3gpp.smsip", "+g.3gpp.smsip"},
                           {"sip.", "+sip."},
                           {"sip.audiox", "+sip.audiox"},
                           {"audio", "+audio"}};
  for (const Case& c : to_param) EXPECT_EQ(std_text(to_param_name(c.tag)), c.param) << c.tag;

  // An empty tag marks a name that must be refused: "+" with nothing after it, or ordinary
  // parameters such as "transport" and "lr".
  const Case from_param[] = {{"sip.audio", "audio"},       {"sip.Audio", "Audio"},
                             {"sip.instance", "+sip.instance"}, {"g.3gpp.smsip", "+g.3gpp.smsip"},
                             {"", "+"},                    {"", "transport"},
                             {"", "lr"},                   {"", ""}};
  for (const Case& c : from_param) {
    // The starting text shows that a refused name leaves the output as it was.
    string tag("unchanged");
    const bool ok = from_param_name(c.param, tag);
    EXPECT_EQ(ok, *c.tag != '\0') << c.param;
    EXPECT_EQ(std_text(tag), ok ? c.tag : "unchanged") << c.param;
  }
}

TEST(SipFeatureSet, ReadsParameters) {
  media_feature_set set;
  // Present before the read to show that read_params replaces the contents instead of adding to
  // them.
  set.add("old", "x");
  set.read_params(header_value({{"audio", ""},
                                {"transport", "udp"},
                                {"video", "\"FALSE\""},
                                {"+sip.instance", "\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\""},
                                {"lr", ""},
                                {"methods", "\"INVITE,BYE\""},
                                {"+single", "'TRUE'"},
                                // A value that does not read is left out...
                                {"+bad", "\"a  b\""},
                                // ...and does not replace an earlier one; a later one that reads does.
                                {"+twice", "one"},
                                {"+TWICE", "\"two words\""},
                                {"+Twice", "two"}}));
  // Of the 11 parameters, transport and lr are no features, "+bad" does not read, and the three
  // spellings of "twice" share one entry: 11 - 2 - 1 - 2 = 6.
  ASSERT_EQ(set.size(), 6);
  EXPECT_EQ(set.find("old"), nullptr);
  // A parameter with an empty value counts as TRUE.
  EXPECT_TRUE(set.has_boolean("sip.audio", true));
  EXPECT_TRUE(set.has_boolean("sip.video", false));
  // The angle brackets mark a string value and are not part of the text that is matched.
  EXPECT_TRUE(set.has_token("sip.instance", "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6"));
  EXPECT_TRUE(set.has_token("SIP.METHODS", "BYE"));
  EXPECT_TRUE(set.has_boolean("single", true));
  EXPECT_EQ(set.find("bad"), nullptr);
  ASSERT_NE(set.find("twice"), nullptr);
  EXPECT_EQ(std_text((*set.find("twice"))[0].text), "two");
  // Sorted ignoring case; names as first added.
  std::string names;
  for (i32 i = 0; i < set.size(); ++i) names += std_text(set[i].name) + " ";
  EXPECT_EQ(names, "single sip.audio sip.instance sip.methods sip.video twice ");

  // Without a Params child the set is empty.
  set.read_params(xml::tree("Contact"));
  EXPECT_TRUE(set.empty());
}

TEST(SipFeatureSet, WritesParameters) {
  struct Case {
    const char* tag;
    const char* value;
    const char* param;
  };
  // TRUE and "!FALSE" are both written without a value, but "!TRUE" keeps its form and does not
  // turn into FALSE. Numbers get six decimals, so "#>=5" becomes "#>=5.000000", and the blank
  // after a comma in a list is dropped.
  const Case cases[] = {
      {"sip.audio", "TRUE", "audio="},
      {"sip.audio", "!FALSE", "audio="},
      {"sip.audio", "FALSE", "audio=\"FALSE\""},
      {"sip.audio", "!TRUE", "audio=\"!TRUE\""},
      {"sip.methods", "INVITE, BYE", "methods=\"INVITE,BYE\""},
      {"sip.priority", "#>=5", "priority=\"#>=5.000000\""},
      {"sip.priority", "!#3:7.25", "priority=\"!#3.000000:7.250000\""},
      {"sip.instance", "<urn:a\\<b\\>c\\\\d\\\"e>", "+sip.instance=\"<urn:a\\<b\\>c\\\\d\\\"e>\""},
      {"g.3gpp.smsip", "true", "+g.3gpp.smsip="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    media_feature_set set;
    ASSERT_TRUE(set.add(c.tag, c.value));
    EXPECT_EQ(written(set), c.param);
  }

  // Unquoted (the settings tree's form); an existing parameter keeps its
  // place, others follow in set order.
  media_feature_set set;
  set.add("sip.video", "FALSE");
  set.add("sip.audio", "TRUE");
  set.add("sip.methods", "INVITE,MESSAGE");
  xml::tree value = header_value({{"expires", "3600"}, {"methods", "old"}});
  xml::tree& params = *value.children[0];
  set.write_params_node(params, quoting::unquoted);
  // audio comes before video although it was added later, because the set is sorted by name.
  EXPECT_EQ(params_text(params), "expires=3600;methods=INVITE,MESSAGE;audio=;video=FALSE");

  // An empty set still makes the Params child.
  xml::tree bare("Contact");
  media_feature_set().write_params(bare);
  ASSERT_EQ(bare.children.size(), 1);
  EXPECT_EQ(std_text(bare.children[0]->name), names::params);
  EXPECT_EQ(bare.children[0]->attributes.size(), 0);
}

TEST(SipFeatureSet, AddReplacesOrRefuses) {
  media_feature_set set;
  EXPECT_TRUE(set.add("sip.video", "TRUE"));
  // The range runs from 7 down to 3 and is refused; the earlier TRUE must survive that.
  EXPECT_FALSE(set.add("sip.video", "#7:3"));
  EXPECT_TRUE(set.has_boolean("sip.video", true));
  EXPECT_TRUE(set.add("x", "a"));
  // "X" finds the entry "x" and replaces its values, so the size stays 2 and the name keeps its
  // first spelling.
  EXPECT_TRUE(set.add("X", "b,c"));
  ASSERT_EQ(set.size(), 2);
  EXPECT_EQ(std_text(set[1].name), "x");
  EXPECT_EQ(set[1].values.size(), 2);
  EXPECT_TRUE(set.has_token("X", "c"));
}

TEST(SipFeatureSet, Queries) {
  struct Case {
    const char* value;
    bool message;  // has_token("sip.methods", "MESSAGE")
  };
  // "!BYE" allows everything except BYE and so includes MESSAGE. Tokens are compared with case,
  // which is why "message" does not match, and the boolean TRUE is not taken as a token.
  const Case tokens[] = {{"INVITE,MESSAGE", true}, {"!BYE", true},     {"message", false},
                         {"!MESSAGE", false},      {"<MESSAGE>", true}, {"TRUE", false}};
  for (const Case& c : tokens) {
    media_feature_set set;
    ASSERT_TRUE(set.add("sip.methods", c.value));
    EXPECT_EQ(set.has_token("sip.methods", "MESSAGE"), c.message) << c.value;
  }
  // The struct is shared with the table above; here its message field holds the expected answer of
  // has_boolean for true. "yes" is a token, not a boolean.
  const Case booleans[] = {{"TRUE", true}, {"!FALSE", true}, {"FALSE", false}, {"!TRUE", false}, {"yes", false}};
  for (const Case& c : booleans) {
    media_feature_set set;
    ASSERT_TRUE(set.add("sip.video", c.value));
    EXPECT_EQ(set.has_boolean("sip.video", true), c.message) << c.value;
  }
  const media_feature_set empty;
  EXPECT_FALSE(empty.has_token("sip.methods", "MESSAGE"));
  // A missing feature is not the same as one that is FALSE, so asking for false fails as well.
  EXPECT_FALSE(empty.has_boolean("sip.video", false));
}

// A peer's Contact decides the number: printing never fails on its size.
TEST(SipFeatureSet, PrintsNumbersOfAnySize) {
  media_feature_value value;
  value.kind = feature_kind::numeric;
  value.relation = feature_relation::equal;
  value.number = 1e300;
  string out;
  ASSERT_TRUE(print_value(value, out));
  // "#=" takes 2 characters, 1e300 has 301 digits before the point, and ".000000" adds 7, which
  // makes 310.
  EXPECT_EQ(out.size(), 2 + 301 + 7);
  EXPECT_EQ(std_text(out).substr(0, 4), "#=10");

  // A double holds a power of two exactly, so all 31 digits must come back unchanged.
  const std::string huge = "#=-1267650600228229401496703205376";  // -2^100, exact
  media_feature_set set;
  ASSERT_TRUE(set.add("sip.priority", string_const_ref(huge.data(), static_cast<i32>(huge.size()))));
  EXPECT_EQ(written(set, quoting::unquoted), "priority=" + huge + ".000000");
}

TEST(SipFeatureSet, PrintValueRefusals) {
  // Holds a text from the start so that the last check can show that none of the refused calls
  // wrote to it.
  string out("x");
  media_feature_value none;
  EXPECT_FALSE(print_value(none, out));
  media_feature_value numeric;
  numeric.kind = feature_kind::numeric;
  numeric.positive = false;
  EXPECT_FALSE(print_value(numeric, out));
  media_feature_value line;
  line.kind = feature_kind::string;
  // A line break inside a value would end the header line it is written into, so such a string
  // must not be printed.
  line.text = "a\r\nb";
  EXPECT_FALSE(print_value(line, out));
  EXPECT_EQ(std_text(out), "x");
}

// What is written reads back to the same set.
TEST(SipFeatureSet, RoundTrip) {
  media_feature_set set;
  set.add("sip.audio", "TRUE");
  set.add("sip.video", "!TRUE");
  set.add("sip.methods", "INVITE,!BYE, MESSAGE");
  set.add("sip.priority", "# >= -2.5,#=4");
  // Escapes a control byte, "<", a backslash and a quote, then adds a two-byte UTF-8 character, so
  // that escaping is tested in both directions on the bytes most likely to break it.
  set.add("sip.instance", "<urn:\\\x01\\<\\\\\\\"\xC3\xA9>");
  set.add("g.3gpp.smsip", "true");
  set.add("odd.Tag", "a-b.c%d*e_f+g`h'i~j");
  for (const quoting quote : {quoting::quoted, quoting::unquoted}) {
    xml::tree value("Contact");
    set.write_params(value);
    // write_params is called without a quoting choice, so for the unquoted form its child is
    // dropped and a new Params node is filled directly. Without the clear the value would have two
    // of them.
    if (quote == quoting::unquoted) {
      value.children.clear();
      set.write_params_node(value.children.emplace_back(names::params), quote);
    }
    media_feature_set back;
    back.read_params(value);
    // The sizes are asserted first because the loops below use the indexes of set on back.
    ASSERT_EQ(back.size(), set.size());
    for (i32 i = 0; i < set.size(); ++i) {
      SCOPED_TRACE(std_text(set[i].name));
      EXPECT_EQ(std_text(back[i].name), std_text(set[i].name));
      ASSERT_EQ(back[i].values.size(), set[i].values.size());
      for (i32 v = 0; v < set[i].values.size(); ++v) EXPECT_TRUE(back[i].values[v] == set[i].values[v]) << v;
    }
  }
}

}  // namespace
}  // namespace orv::network::sip
