/*
 * Checks the text built from error codes, from single stack entries, from whole stacks in either
 * order and from plain error records. Code and domain give the first line of an entry, its
 * location the second, and a note the third if there is one. Expected texts are exact, so line
 * breaks are checked too.
 */
#include "orv_error.h"

#include <gtest/gtest.h>

#include <cstring>

#include "orv_auto_ptr.h"
#include "orv_test_support.h"

namespace orv {
namespace {

std::string code_text(i32 code) {
  string out;
  format_error_code(generic_error::domain(), out, code);
  return testing_support::std_text(out);
}

TEST(ErrorStack, GenericCodes) {
  EXPECT_EQ(code_text(0), "GENERIC(0): No Error");
  EXPECT_EQ(code_text(2), "GENERIC(2): Precondition Violation");
  EXPECT_EQ(code_text(5), "GENERIC(5): Protocol Error");
  // Codes 0 and 5 have texts, so 6 and -1 lie just outside on either side and get the fallback.
  EXPECT_EQ(code_text(6), "GENERIC(6): !!!");
  EXPECT_EQ(code_text(-1), "GENERIC(-1): !!!");
  // Written as a subtraction because 2147483648 does not fit an int literal; negating this value
  // would overflow.
  EXPECT_EQ(code_text(-2147483647 - 1), "GENERIC(-2147483648): !!!");
  // Both calls must return the same object, not equal copies.
  EXPECT_EQ(&generic_error::domain(), &generic_error::domain());
}

// The default code 4 is the one that prints as "Syntax Error" in the tables.
error_stack::entry entry_at(const char* file, i32 line, const char* note, i32 code = 4) {
  return error_stack::entry{code, &generic_error::domain(), location(file, static_cast<u32>(std::strlen(file)), line),
                            string(note)};
}

TEST(ErrorStack, EntryText) {
  struct Case {
    const char* file;
    const char* note;
    const char* text;
  };
  // Everything up to the last slash or backslash is cut, so "a/b/" leaves an empty name and prints
  // "In :7".
  const Case cases[] = {
      {"orv/src/orv_net_udp.cpp", "", "GENERIC(4): Syntax Error\nIn orv_net_udp.cpp:7"},
      {"C:\\a\\b\\x.cpp", "", "GENERIC(4): Syntax Error\nIn x.cpp:7"},
      {"a/b/", "", "GENERIC(4): Syntax Error\nIn :7"},
      {"plain.cpp", "bad header", "GENERIC(4): Syntax Error\nIn plain.cpp:7\nNote: bad header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    string out;
    entry_at(c.file, 7, c.note).format(out);
    EXPECT_EQ(out, c.text);
  }
  string unset;
  error_stack::entry{1, &generic_error::domain(), location(), string()}.format(unset);
  EXPECT_EQ(unset, "GENERIC(1): Out of Memory\nIn <unknown>:0");
}

TEST(ErrorStack, StackTextInBothOrders) {
  error_stack stack;
  string empty;
  EXPECT_EQ(stack.format(empty), "");
  stack.push_back(entry_at("a.cpp", 1, "", 0));
  string one;
  EXPECT_EQ(stack.format(one), "GENERIC(0): No Error\nIn a.cpp:1");
  stack.push_back(entry_at("b.cpp", 2, "", 3));
  stack.add(generic_error::domain(), 5, location("c.cpp", 5, 3), "peer");
  string forward;
  string backward;
  EXPECT_EQ(stack.format(forward),
            "GENERIC(0): No Error\nIn a.cpp:1\n"
            "GENERIC(3): Subcomponent Failure\nIn b.cpp:2\n"
            "GENERIC(5): Protocol Error\nIn c.cpp:3\nNote: peer");
  // Reversing swaps whole entries: the note still follows its own location, and no line break ends
  // the text.
  EXPECT_EQ(stack.format_reverse(backward),
            "GENERIC(5): Protocol Error\nIn c.cpp:3\nNote: peer\n"
            "GENERIC(3): Subcomponent Failure\nIn b.cpp:2\n"
            "GENERIC(0): No Error\nIn a.cpp:1");

  error_stack copy;
  copy.append(stack.entries());
  ASSERT_EQ(copy.size(), 3);
  EXPECT_EQ(copy[2].note, "peer");
  const shared_ptr<const error_stack> shared = orv::make_shared<const error_stack>(copy);
  EXPECT_EQ(shared->size(), 3);
}

TEST(ErrorStack, ErrorRecordText) {
  // Empty fields are skipped together with their line break, so no blank line appears.
  EXPECT_EQ((error{string("Registration failed"), 403, string(), string()}.format()), "Registration failed:403");
  EXPECT_EQ((error{string("Failed"), -1, string("Forbidden"), string("retry later")}.format()),
            "Failed:-1\nForbidden\nretry later");
  EXPECT_EQ((error{string("x"), 0, string(), string("only extra")}.format()), "x:0\nonly extra");
}

}  // namespace
}  // namespace orv
