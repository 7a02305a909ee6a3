#include "orv_sip_grammar.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::network::sip::grammar {
namespace {

using testing_support::view_of;
using na = name_addr::rule;
using vr = via::rule;

// The span of the node reached from the root by taking, at each step, the
// first child standing for the next rule; "<none>" when a step finds none.
template <class Rule>
std::string span_at(const array<node>& nodes, const std::string& text, const std::vector<Rule>& path) {
  const node* n = &nodes.back();
  for (const Rule r : path) {
    n = n->child(r);
    if (n == nullptr) return "<none>";
  }
  return text.substr(n->begin, n->end - n->begin);
}

template <class Rule>
struct span_check {
  std::vector<Rule> path;
  std::string span;
};

template <class Rule>
struct grammar_case {
  std::string text;
  bool accepted;
  std::vector<span_check<Rule>> spans;
};

template <class Reader, class Rule>
void check_cases(const std::vector<grammar_case<Rule>>& cases) {
  Reader reader;  // one reader for every case: take_result must leave it as new
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    array<node> nodes;
    ASSERT_EQ(read(reader, view_of(c.text), nodes), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(nodes.empty());
      continue;
    }
    EXPECT_TRUE(is_consistent_tree(nodes, static_cast<u32>(c.text.size())));
    for (const auto& check : c.spans) EXPECT_EQ(span_at(nodes, c.text, check.path), check.span);
  }
}

// Paths into a name-addr tree.
const std::vector<na> kFirstEntry = {na::address_list, na::address_entry};
std::vector<na> first_entry(std::initializer_list<na> rest) {
  std::vector<na> path = kFirstEntry;
  path.insert(path.end(), rest);
  return path;
}

TEST(SipGrammar, NameAddrValues) {
  const std::vector<grammar_case<na>> cases = {
      {"\"Alice\" <sip:alice@proxy>;tag=123",
       true,
       {{first_entry({na::name_addr, na::display_name}), "\"Alice\" "},
        {first_entry({na::name_addr, na::addr_spec}), "sip:alice@proxy"},
        {first_entry({na::params, na::param, na::param_name}), "tag"},
        {first_entry({na::params, na::param, na::param_value}), "123"}}},
      {"Bob Smith <sip:bob@x>", true, {{first_entry({na::name_addr, na::display_name}), "Bob Smith "}}},
      {"Bob<sip:b@x>", true, {{first_entry({na::name_addr, na::display_name}), "Bob"}}},
      {"sip:carol@x;tag=1",
       true,
       {{first_entry({na::plain_addr_spec}), "sip:carol@x"},
        {first_entry({na::params, na::param, na::param_name}), "tag"}}},
      // Without brackets white space before ";" belongs to the URI.
      {"sip:carol@x ;tag=1", true, {{first_entry({na::plain_addr_spec}), "sip:carol@x "}}},
      {"*", true, {{{na::star_value}, "*"}}},
      {"* ", true, {{{na::star_value}, "* "}}},
      {"<sip:a@b>, *", false, {}},
      {"a <sip:a@b>, <sip:c@d>;q=0.5",
       true,
       {{first_entry({na::name_addr, na::addr_spec}), "sip:a@b"},
        {{na::address_list, na::address_list, na::address_entry, na::name_addr, na::addr_spec}, "sip:c@d"},
        {{na::address_list, na::address_list, na::address_entry, na::params, na::param, na::param_value}, "0.5"}}},
      {"<sip:a@b", false, {}},
      {"<sip:a@b >", true, {{first_entry({na::name_addr, na::addr_spec}), "sip:a@b "}}},
      {"<sip:a@b>;x=", false, {}},
      {"<sip:a@b> ; tag = 1", true, {{first_entry({na::params, na::param, na::param_value}), "1"}}},
      {"<sip:a@b>;lr", true, {{first_entry({na::params, na::param, na::param_name}), "lr"}}},
      {"<sip:a@b>;tag=\"x;y\"", true, {{first_entry({na::params, na::param, na::param_value}), "\"x;y\""}}},
      {"<sip:a@b>;received=2001:db8::2",
       true,
       {{first_entry({na::params, na::param, na::param_value}), "2001:db8::2"}}},
      {"<sip:a@b>;maddr=[::1]:5060", true, {{first_entry({na::params, na::param, na::param_value}), "[::1]:5060"}}},
      {"\"A \\\"q\\\" B\" <sip:a@b>", true, {{first_entry({na::name_addr, na::display_name}), "\"A \\\"q\\\" B\" "}}},
      // Inside brackets: any scheme, quoted strings, escapes of two hex digits.
      {"<http://example.com/a b?c=\"d>\">",
       true,
       {{first_entry({na::name_addr, na::addr_spec}), "http://example.com/a b?c=\"d>\""}}},
      {"<sip:%41@b>", true, {}},
      {"<sip:%zz@b>", false, {}},
      {"<sip:>", false, {}},
      {" <sip:a@b>", false, {}},
      {"\"unterminated <sip:a@b>", false, {}},
      {"<sip:a@b>,", false, {}},
      {"Bob <sip:a@b> <sip:c@d>", false, {}},
      {"", false, {}},
  };
  check_cases<name_addr_reader>(cases);
}

TEST(SipGrammar, ViaValues) {
  const std::vector<vr> parm = {vr::via_parm};
  auto in_parm = [&](std::initializer_list<vr> rest) {
    std::vector<vr> path = parm;
    path.insert(path.end(), rest);
    return path;
  };
  const std::vector<grammar_case<vr>> cases = {
      {"SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1",
       true,
       {{in_parm({vr::sent_protocol}), "SIP/2.0/UDP"},
        {in_parm({vr::sent_by, vr::host}), "1.2.3.4"},
        {in_parm({vr::sent_by, vr::port}), "5060"},
        {in_parm({vr::via_params, vr::via_param, vr::param_name}), "branch"},
        {in_parm({vr::via_params, vr::via_param, vr::param_value}), "z9hG4bK1"}}},
      {"SIP / 2.0 / TCP host",
       true,
       {{in_parm({vr::sent_protocol, vr::protocol_name}), "SIP"},
        {in_parm({vr::sent_protocol, vr::protocol_version}), "2.0"},
        {in_parm({vr::sent_protocol, vr::transport}), "TCP"},
        {in_parm({vr::sent_by, vr::host}), "host"}}},
      {"SIP/2.0/UDPhost", false, {}},
      {"SIP/2.0/UDP [2001:db8::1]:5060;received=2001:db8::2",
       true,
       {{in_parm({vr::sent_by, vr::host}), "[2001:db8::1]"},
        {in_parm({vr::via_params, vr::via_param, vr::param_value}), "2001:db8::2"}}},
      {"SIP/2.0/UDP a:1:2", true, {{in_parm({vr::sent_by}), "a:1:2"}, {in_parm({vr::sent_by, vr::port}), "1"}}},
      {"SIP/2.0/UDP h;x=\"a\\\"b\"", true, {{in_parm({vr::via_params, vr::via_param, vr::param_value}), "\"a\\\"b\""}}},
      {"SIP/2.0/UDP h ;rport; branch = z",
       true,
       {{in_parm({vr::via_params, vr::via_param, vr::param_name}), "rport"},
        {in_parm({vr::via_params, vr::via_params, vr::via_param, vr::param_value}), "z"}}},
      {"SIP/2.0/UDP h , SIP/2.0/TCP g", true, {{{vr::via_list, vr::via_parm, vr::sent_by, vr::host}, "g"}}},
      {"SIP/2.0/UDP h;branch=", false, {}},
      {"SIP/2.0/UDP h:", false, {}},
      {"SIP/2.0/UDP h:x", false, {}},
      {"SIP/2.0 h", false, {}},
      {"SIP/2.0/UDP h;branch=a b", false, {}},
      {"", false, {}},
  };
  check_cases<via_reader, vr>(cases);
}

TEST(SipGrammar, ViaKeepsTheSecondPort) {
  const std::string text = "SIP/2.0/UDP a:1:2";
  via_reader reader;
  array<node> nodes;
  ASSERT_TRUE(read(reader, view_of(text), nodes));
  const node* sent_by = nodes.back().child(vr::via_parm)->child(vr::sent_by);
  std::vector<std::string> ports;
  for (const node* c = sent_by->first_child; c != nullptr; c = c->next_sibling) {
    if (c->is(vr::port)) ports.push_back(text.substr(c->begin, c->end - c->begin));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"1", "2"}));
}

// The reader fails on the first byte that no sentence can continue with, or
// on the end mark (position = length).
TEST(SipGrammar, FailsAtTheFirstImpossibleByte) {
  struct failure_case {
    std::string text;
    bool via;
    u32 position;
  };
  const failure_case cases[] = {
      // "*" could still start a display name ("*a <sip:x>").
      {"<sip:a@b>, *", false, 12},     {"<sip:a@b", false, 8},
      {"<sip:a@b>;x=", false, 12},     {" <sip:a@b>", false, 0},
      {"Bob <x:y> z", false, 10},      {"\"a\" b", false, 4},
      {"SIP/2.0/UDPhost", true, 15},   {"SIP/2.0/UDP h;branch=a b", true, 23},
      {"SIP/2.0/UDP h\x01", true, 13},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.text);
    name_addr_reader name_addr;
    via_reader via;
    reader& r = c.via ? static_cast<reader&>(via) : static_cast<reader&>(name_addr);
    u32 failed_at = 0xFFFFFFFF;
    for (u32 i = 0; i <= c.text.size(); ++i) {
      r.feed(i, i < c.text.size() ? static_cast<u8>(c.text[i]) : end_mark);
      if (r.status() == failed) {
        failed_at = i;
        break;
      }
      EXPECT_EQ(r.status(), i < c.text.size() ? running : accepted);
    }
    EXPECT_EQ(failed_at, c.position);
  }
}

TEST(SipGrammar, StatesAfterAcceptingAndFailing) {
  const std::string text = "<sip:a@b>";
  name_addr_reader reader;
  for (u32 i = 0; i < text.size(); ++i) reader.feed(i, static_cast<u8>(text[i]));
  reader.feed(static_cast<u32>(text.size()), end_mark);
  ASSERT_EQ(reader.status(), accepted);
  reader.feed(static_cast<u32>(text.size()), end_mark);
  EXPECT_EQ(reader.status(), accepted);  // a repeated end mark changes nothing
  array<node> nodes;
  reader.take_result(nodes);
  ASSERT_FALSE(nodes.empty());
  EXPECT_TRUE(nodes.back().is(na::address_value));

  // A byte after acceptance fails; a failed reader ignores everything and
  // gives an empty result; take_result makes it new again.
  for (u32 i = 0; i < text.size(); ++i) reader.feed(i, static_cast<u8>(text[i]));
  reader.feed(static_cast<u32>(text.size()), end_mark);
  reader.feed(0, 'x');
  EXPECT_EQ(reader.status(), failed);
  reader.feed(1, end_mark);
  EXPECT_EQ(reader.status(), failed);
  reader.take_result(nodes);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(reader.status(), running);
  EXPECT_TRUE(read(reader, view_of(text), nodes));
  // Values past a byte are no characters.
  reader.feed(0, 256);
  EXPECT_EQ(reader.status(), failed);
}

// The command that runs the table generator on a grammar file; the system's
// Python when there is one (wrappers in PATH can take a second to start).
std::string generator_command(const std::string& grammar_file, const std::string& folder) {
  const std::string root = std::string(ORV_TESTDATA_DIR) + "/..";
  const std::string python = testing_support::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return python + " " + testing_support::shell_quote(root + "/tools/gen_sip_grammar_tables.py") + " " +
         testing_support::shell_quote(grammar_file) + " " + testing_support::shell_quote(folder);
}

// The committed tables are what the generator makes of the committed grammar.
TEST(SipGrammar, TablesMatchTheGrammarFile) {
  const std::string folder = std::string(ORV_TESTDATA_DIR) + "/../orv/src/sip";
  testing_support::temp_folder out;
  const auto generated = testing_support::run_command(generator_command(folder + "/orv_sip_grammar.txt", out.path()));
  if (generated.exit_code == 127) ORV_MISSING_TOOL("python3");
  ASSERT_EQ(generated.exit_code, 0) << generated.output;
  for (const char* name : {"orv_sip_grammar_tables.h", "orv_sip_grammar_tables.cpp"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing_support::file_content(out.at(name)) == testing_support::file_content(folder + "/" + name))
        << "regenerate with tools/gen_sip_grammar_tables.py orv/src/sip/orv_sip_grammar.txt orv/src/sip";
  }
}

// A grammar that one byte of lookahead cannot decide gives no tables: the
// generator names the conflict and writes nothing.
TEST(SipGrammar, GeneratorRefusesConflicts) {
  testing_support::temp_folder out;
  testing_support::put_file(out.at("ambiguous.txt"),
                            "class DIGIT = %x30-39\n"
                            "grammar ambiguous start number\n"
                            "  number = short / long\n"
                            "  short = DIGIT\n"
                            "  long = DIGIT / DIGIT long\n"
                            "end\n");
  const auto generated = testing_support::run_command(generator_command(out.at("ambiguous.txt"), out.path()));
  if (generated.exit_code == 127) ORV_MISSING_TOOL("python3");
  EXPECT_EQ(generated.exit_code, 1);
  EXPECT_NE(generated.output.find("conflict"), std::string::npos) << generated.output;
  EXPECT_FALSE(testing_support::exists(out.at("orv_sip_grammar_tables.cpp")));
}

}  // namespace
}  // namespace orv::network::sip::grammar
