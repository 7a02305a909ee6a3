/*
 * Checks the DNS wire format byte by byte: how a query is written, how a message is parsed or
 * refused, how a name inside record data is read, and when a response counts as the answer to a
 * query. The writing tests compare the bytes from write_query, which query_for copies into a
 * vector. The parsing tests take packets from message_builder or from literal bytes, alter some at
 * fixed offsets, and hand a view to parse. The tests share no state, so their order does not
 * matter.
 */
#include "orv_net_dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_test_support.h"

namespace orv::network::dns {
namespace {

using testing::message_builder;
using testing::view;
using testing_support::std_text;

// Uses EXPECT because ASSERT cannot return from a non-void function, so after a failed write the
// caller still gets whatever the packet holds.
std::vector<u8> query_for(const char* name, u32 type, bool dnssec_ok = false) {
  array<u8> packet;
  EXPECT_EQ(write_query(packet, string_const_ref(name), type, dnssec_ok), result::success);
  return std::vector<u8>(packet.begin(), packet.end());
}

TEST(DnsMessage, QueryIsHeaderQuestionAndOptRecord) {
  const std::vector<u8> expected = {
      0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,                      // header: RD, one question, one OPT
      7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,     // QNAME
      0, 1, 0, 1,                                                    // A, IN
      0, 0, 41, 0x05, 0x82, 0, 0, 0, 0, 0, 0};                       // OPT: 1410 bytes, no DO
  EXPECT_EQ(query_for("example.com", qtype::a), expected);
  EXPECT_EQ(expected.size(), 40u);
  std::vector<u8> with_do = expected;
  // The OPT record starts at offset 29 (12 header, 13 name, 4 type and class). Its TTL field
  // covers 34 to 37, and DO is the top bit of the flags that begin at 36.
  with_do[36] = 0x80;
  EXPECT_EQ(query_for("example.com", qtype::a, true), with_do);
  // A trailing dot only marks the name absolute.
  EXPECT_EQ(query_for("example.com.", qtype::a), expected);
}

TEST(DnsMessage, QueryNamesAreBounded) {
  struct Case {
    std::string name;
    result expected;
  };
  const std::string label63(63, 'a');
  // Each label costs its length plus one byte, and the root adds a final zero. The last case comes
  // to 3 x 64 + 62 + 1 = 255 bytes, the longest name DNS allows.
  const Case cases[] = {
      {label63 + ".com", result::success},
      {std::string(64, 'a') + ".com", result::invalid_name},
      {"a..b", result::invalid_name},
      {".", result::success},  // the root
      {"a..", result::invalid_name},
      // 4 x 63-byte labels are 256 bytes on the wire: over the limit.
      {label63 + "." + label63 + "." + label63 + "." + label63, result::invalid_name},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), result::success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    array<u8> packet;
    EXPECT_EQ(write_query(packet, string_const_ref(c.name.data(), static_cast<i32>(c.name.size())), qtype::a, false),
              c.expected);
  }
}

TEST(DnsMessage, ParsesHeaderSectionsAndCapsTtl) {
  std::vector<u8> bytes = message_builder()
                              .id(0x1234)
                              .flags(0x85F3)  // QR, AA, RD, RA, the Z bits set, rcode 3
                              .question("example.com", qtype::a)
                              .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000201), 0xFFFFFFFF})
                              .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000202), 604799})
                              .additional({"x.example.com", qtype::aaaa, message_builder::ipv6("2001:db8::1")})
                              .bytes();
  bytes.push_back(0xAB);  // trailing bytes are ignored
  auto_ptr<message> m = parse(view(bytes));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234u);
  EXPECT_FALSE(m->is_query);
  EXPECT_TRUE(m->authoritative);
  EXPECT_TRUE(m->recursion_desired);
  EXPECT_TRUE(m->recursion_available);
  EXPECT_EQ(m->rcode, 3u);
  ASSERT_EQ(m->questions.size(), 1);
  EXPECT_EQ(std_text(m->questions[0].name), "example.com");
  ASSERT_EQ(m->answers.size(), 2);
  // TTLs are capped at 604800 seconds, seven days; the second answer sits one below the cap and
  // must pass unchanged.
  EXPECT_EQ(m->answers[0].ttl, 604800u);
  EXPECT_EQ(m->answers[1].ttl, 604799u);
  EXPECT_EQ(m->rdata(m->answers[1]).size(), 4);
  EXPECT_EQ(m->rdata(m->answers[1])[3], 2);
  ASSERT_EQ(m->additional.size(), 1);
  EXPECT_EQ(std_text(m->additional[0].name), "x.example.com");
}

TEST(DnsMessage, MalformedMessagesAreRefused) {
  const std::vector<u8> good = message_builder().question("a.b", qtype::a).bytes();
  // The base message has to parse, or the refusals of its altered copies below would prove
  // nothing.
  ASSERT_TRUE(parse(view(good)));
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  };
  std::vector<u8> short_header(good.begin(), good.begin() + 11);
  std::vector<u8> extra_answer = good;
  extra_answer[7] = 1;  // ANCOUNT 1, no record
  // The name at offset 12 points to 14, and the bytes there point back to 12, so following them
  // without a limit would never end.
  std::vector<u8> pointer_loop = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0xC0, 12, 0, 1, 0, 1};
  // The top two bits of a length byte are 00 for a label and 11 for a pointer; 0x40 and 0x80 carry
  // the two remaining patterns.
  std::vector<u8> length_40 = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 1};
  std::vector<u8> length_80 = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1, 0, 1};
  // As text this single label would read "a.b", the same as the two labels a and b, so two
  // different wire names would compare equal.
  std::vector<u8> dot_in_label = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  std::vector<u8> nul_in_label = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 0, 'b', 0, 0, 1, 0, 1};
  std::vector<u8> rdata_past_end =
      message_builder().question("a.b", qtype::a).answer({"a.b", qtype::a, message_builder::ipv4(1)}).bytes();
  // Leaves three bytes of the address while RDLENGTH still says four.
  rdata_past_end.pop_back();
  const Case cases[] = {
      {"11 bytes", short_header},          {"ANCOUNT past the records", extra_answer},
      {"pointers into each other", pointer_loop}, {"length byte 0x40", length_40},
      {"length byte 0x80", length_80},     {"a label holding a dot", dot_in_label},
      {"a label holding NUL", nul_in_label}, {"RDATA past the end", rdata_past_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse(view(c.bytes)));
  }
}

TEST(DnsMessage, PointersMayPointForward) {
  // The question's name is a pointer to a name written after it.
  std::vector<u8> bytes = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 18, 0, 1, 0, 1, 1, 'x', 0};
  // The pointer at 12 leads to 18, past the type and class at 14 to 17. Parsing has to resume at
  // 14, right after the pointer, not after the name it led to.
  auto_ptr<message> m = parse(view(bytes));
  ASSERT_TRUE(m);
  EXPECT_EQ(std_text(m->questions[0].name), "x");
}

TEST(DnsMessage, NamesInsideRecordDataStayInsideRdlength) {
  // A CNAME whose RDLENGTH (2) cuts its target short: the target's own
  // bytes run into the next record.
  std::vector<u8> bytes = message_builder().question("a.b", qtype::a).bytes();
  const std::vector<u8> rr = {1, 'a', 1, 'b', 0, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'c', 0};
  bytes.insert(bytes.end(), rr.begin(), rr.end());
  // Raises ANCOUNT so that the appended record is read as an answer and not skipped as trailing
  // bytes.
  bytes[7] = 1;
  auto_ptr<message> m = parse(view(bytes));
  // The message as a whole still parses: a cut-off name in the record data shows only when
  // read_data_name reads it.
  ASSERT_TRUE(m);
  string target;
  i32 at = 0;
  EXPECT_FALSE(m->read_data_name(m->answers[0], at, target));
  // With the full length the same name reads.
  bytes[bytes.size() - 4] = 3;
  m = parse(view(bytes));
  ASSERT_TRUE(m);
  // The offset counts from the start of the record data, so the second read must begin at 0 again;
  // it ends at 3, after the length byte, the letter and the closing zero.
  at = 0;
  EXPECT_TRUE(m->read_data_name(m->answers[0], at, target));
  EXPECT_EQ(std_text(target), "c");
  EXPECT_EQ(at, 3);
}

TEST(DnsMessage, AnswerMustMatchTheQuery) {
  std::vector<u8> query = query_for("Example.COM", qtype::a);
  // write_query leaves the id zero, so the test fills in 0x4217; a nonzero id makes the comparison
  // meaningful.
  query[0] = 0x42;
  query[1] = 0x17;
  const std::vector<u8> good = message_builder::answer_to(view(query)).bytes();
  EXPECT_TRUE(answers_query(view(query), view(good)));
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  };
  // Each case departs from the query in one respect. The messages built from scratch repeat the id
  // 0x4217, so that a wrong id cannot be the reason for their refusal.
  const Case cases[] = {
      {"another id", message_builder::answer_to(view(query)).id(0x4218).bytes()},
      {"QR 0", message_builder::answer_to(view(query)).flags(0x0100).bytes()},
      {"opcode 2", message_builder::answer_to(view(query)).flags(0x9100).bytes()},
      {"another name", message_builder().id(0x4217).question("example.net", qtype::a).bytes()},
      {"another type", message_builder().id(0x4217).question("example.com", qtype::aaaa).bytes()},
      {"another class", message_builder().id(0x4217).question("example.com", qtype::a, 3).bytes()},
      {"two questions",
       message_builder().id(0x4217).question("example.com", qtype::a).question("example.com", qtype::a).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(answers_query(view(query), view(c.bytes)));
  }
  // The name compares ignoring ASCII case.
  EXPECT_TRUE(answers_query(view(query), view(message_builder().id(0x4217).question("eXample.com", qtype::a).bytes())));
}

}  // namespace
}  // namespace orv::network::dns
