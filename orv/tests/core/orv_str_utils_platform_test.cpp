/*
 * Checks that the linguistic comparison ignores case, including that of accented letters, but
 * still tells accents apart, and that it answers exactly -1, 0 or 1. Each case runs on the UTF-8
 * text and again on the same text converted to a wide string, and both must give the same result.
 */
#include "orv_str_utils_platform.h"

#include <gtest/gtest.h>

#include "orv_string.h"

namespace orv {
namespace {

TEST(LinguisticCompare, IgnoresCaseButNotLettersOrAccents) {
  struct compare_case {
    const char* a;
    const char* b;
    int expected;
  };
  constexpr compare_case kCases[] = {
      {"Hello", "hELLO", 0},   {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", 0},  // "Été" and "éTÉ"
      {"apple", "Banana", -1},                                                 // not byte order ('B' < 'a')
      {"zebra", "Apple", 1},   {"e", "\xc3\xa9", -1},                          // an accent is a difference
      {"", "a", -1},           {"", "", 0},
  };
  for (const compare_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(compare_linguistic_ignore_case(string_const_ref(c.a), string_const_ref(c.b)), c.expected);
    const wstring a = wstring::from_utf8(c.a);
    const wstring b = wstring::from_utf8(c.b);
    EXPECT_EQ(compare_linguistic_ignore_case(a.ref(), b.ref()), c.expected);
  }
}

}  // namespace
}  // namespace orv
