/*
 * Checks the narrow and wide string classes and the text helpers around them: storage in place and
 * on the heap, editing, searching, comparing, splitting and reading digits. Short texts live
 * inside the object, so many tests run on both sides of that border, 3 characters for string and 1
 * for wstring. Tests about released memory create a release_recorder first and then look at the
 * blocks given back. Positions and counts out of range are clamped, and only a capacity that is
 * too large throws.
 */
#include "orv_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::placement;
using testing_support::release_recorder;
using testing_support::std_text;

// Appends one character at a time and lists each new capacity. The starting capacity is not in the
// list.
std::string capacity_trace(i32 steps) {
  string s;
  std::string trace;
  i32 last = s.capacity();
  for (i32 i = 0; i < steps; ++i) {
    s.append('x', 1);
    if (s.capacity() != last) {
      last = s.capacity();
      trace += std::to_string(last) + " ";
    }
  }
  return trace;
}

TEST(String, GrowsFromInPlaceByHalf) {
  string s;
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(s.size(), 0);
  EXPECT_EQ(s.capacity(), 3);
  s.append("abc");
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(s, "abc");
  s.append("d");
  EXPECT_FALSE(s.is_inline());
  EXPECT_EQ(s.capacity(), 4);
  // The fourth character leaves the in-place buffer with capacity 4. After that a full buffer
  // grows by half, rounded down: 4 to 6, 6 to 9, 9 to 13, 13 to 19. The 19th character just fits,
  // so the list ends there.
  EXPECT_EQ(capacity_trace(19), "4 6 9 13 19 ");
}

TEST(String, WideGrowsToExactSizeFirst) {
  wstring w;
  EXPECT_EQ(w.capacity(), 1);
  w.append(u"a");
  EXPECT_TRUE(w.is_inline());
  w.append(u"bcdef");
  EXPECT_EQ(w.capacity(), 6);  // no head-room on leaving the in-place buffer
  w.append(u"g");
  // The buffer of 6 was full, so it grows by half to 9.
  EXPECT_EQ(w.capacity(), 9);
  EXPECT_EQ(w, u"abcdefg");
  EXPECT_EQ(w.c_str()[7], 0);
}

TEST(String, CapacityLimitThrowsAndKeepsTheString) {
  struct Case {
    const char* name;
    void (*grow)(string&);
  };
  // Each entry asks for a total of 0x7ffffff7 characters. Subtracting s.size() allows for the 7
  // already there, which also keeps the sum within i32.
  const Case cases[] = {
      {"reserve", [](string& s) { s.reserve(0x7ffffff7); }},
      {"append", [](string& s) { s.append('x', 0x7ffffff7 - s.size()); }},
      {"insert", [](string& s) { s.insert(0, 'x', 0x7ffffff7 - s.size()); }},
      {"replace", [](string& s) { s.replace(0, 0, 'x', 0x7ffffff7 - s.size()); }},
      {"resize", [](string& s) { s.resize(0x7ffffff7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    string s("keep me");
    try {
      c.grow(s);
      // Needed above all for reserve: if it returned without throwing, the text would be unchanged
      // and the check after the handler would still pass.
      ADD_FAILURE() << "no exception";
    } catch (const general_exception& e) {
      EXPECT_EQ(e.message(), "Requested capacity too large");
      EXPECT_NE(std::strstr(e.where().file, "orv_string"), nullptr);
    }
    EXPECT_EQ(s, "keep me");
  }
  wstring w(u"w");
  // The wide string refuses at about half the narrow figure; its characters take two bytes each.
  EXPECT_THROW(w.reserve(0x3ffffffb), general_exception);
  EXPECT_EQ(w, u"w");

  string s("abc");
  s.reserve(-5);
  EXPECT_EQ(s.capacity(), 3);
}

TEST(String, ClampsPositionsAndCounts) {
  EXPECT_EQ(string("hello", 1, 3), "ell");
  // A negative start becomes 0 without shortening the count, so two characters are still taken.
  EXPECT_EQ(string("hello", -4, 2), "he");
  EXPECT_EQ(string("hello", 9, 2), "");
  EXPECT_EQ(string("hello", 3, -1), "");
  string s("hello");
  // The count is cut to what is left: from 3, only "lo" goes.
  s.erase(3, 100);
  EXPECT_EQ(s, "hel");
  // A position past the end becomes the end, so this appends.
  s.insert(100, "p");
  EXPECT_EQ(s, "help");
  // Position -3 becomes 0 and the count stays 1, so the "h" of "help" is replaced.
  s.replace(-3, 1, "y");
  EXPECT_EQ(s, "yelp");
  s.assign('z', -2);
  EXPECT_EQ(s, "");
  s.resize(-1);
  EXPECT_EQ(s.size(), 0);
  s.resize(3, '.');
  EXPECT_EQ(s, "...");
}

// Editing a string with a view of its own characters gives the same result as
// editing it with a separate copy, also when the edit reallocates.
TEST(String, EditsWithItsOwnCharacters) {
  struct Case {
    const char* name;
    void (*edit)(string& s, string_const_ref source);
  };
  // In "insert middle" the source covers the insertion point: for "abcdefghij" it is "cdef" from
  // index 2, put in at 3, and the result is "abccdefdefghij". Part of the source is shifted by the
  // very edit that reads it.
  const Case cases[] = {
      {"append whole", [](string& s, string_const_ref v) { s.append(v); }},
      {"insert front", [](string& s, string_const_ref v) { s.insert(0, v); }},
      {"insert middle", [](string& s, string_const_ref v) { s.insert(3, v.sub(2, 4)); }},
      {"replace grow", [](string& s, string_const_ref v) { s.replace(1, 2, v); }},
      {"replace shrink", [](string& s, string_const_ref v) { s.replace(0, 8, v.sub(5, 2)); }},
      {"assign part", [](string& s, string_const_ref v) { s.assign(v.sub(3, 5)); }},
      {"replace_all to self", [](string& s, string_const_ref v) { s.replace_all(v.sub(0, 1), v.sub(0, 3)); }},
      {"replace_all from self", [](string& s, string_const_ref v) { s.replace_all(v.sub(1, 2), "#"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* initial : {"abcdefghij", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
      string aliased(initial);
      string separate(initial);
      const string copy(initial);
      if (std::strlen(initial) < 20) aliased.reserve(aliased.size());  // full: the edit must reallocate
      // This view points into the string being edited, while the next one points into an untouched
      // copy and gives the result to match.
      c.edit(aliased, aliased.ref());
      c.edit(separate, copy.ref());
      EXPECT_EQ(aliased, separate);
    }
  }
  string doubled("0123456789abcdef");  // capacity 16: appending itself reallocates
  doubled.append(doubled);
  EXPECT_EQ(doubled, "0123456789abcdef0123456789abcdef");
}

TEST(String, DestructionWipesAndPoisons) {
  release_recorder recorder;
  // The slot keeps the storage after the object is destroyed, so the values left by the destructor
  // can still be read.
  placement<string> slot;
  string& s = slot.construct("a secret that lives on the heap");
  s.append(" and grows");
  slot.destroy();
  EXPECT_TRUE(recorder.all_wiped());
  EXPECT_EQ(recorder.blocks().size(), 2u);  // the first buffer at growth, the second at destruction
  // These offsets and values tie the test to the memory layout of string: a pointer-sized word at
  // 0 and two 32-bit words at 8 and 12. A change to its fields has to be matched here.
  EXPECT_EQ(slot.field_at<std::uintptr_t>(0), ~std::uintptr_t{0});
  EXPECT_EQ(slot.field_at<i32>(8), 0x7ffffffe);
  EXPECT_EQ(slot.field_at<u32>(12), 0x3fffffffu);

  placement<string> small;
  small.construct("ab");
  small.destroy();
  // A string that never left its in-place buffer is marked in the same way.
  EXPECT_EQ(small.field_at<u32>(12), 0x3fffffffu);
}

TEST(String, MoveLeavesSourceEmptyInPlaceAndWipesTarget) {
  release_recorder recorder;
  string heap("a long text on the heap");
  string target("another long text on the heap");
  target = std::move(heap);
  EXPECT_EQ(target, "a long text on the heap");
  EXPECT_TRUE(heap.empty());                // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(heap.is_inline());            // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(recorder.blocks().size(), 1u);  // the target's former buffer
  EXPECT_TRUE(recorder.all_wiped());

  string inline_source("xy");
  // Two characters lie inside the object, so there is no heap buffer to hand over; the source must
  // end up empty all the same.
  string moved(std::move(inline_source));
  EXPECT_EQ(moved, "xy");
  EXPECT_TRUE(moved.is_inline());
  EXPECT_TRUE(inline_source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(String, SwapsEveryCombinationOfStorage) {
  // Paired in both orders, these cover in place with in place, in place with heap, and heap with
  // heap. "abc" fills the in-place buffer exactly, so the append after the swap has to move it to
  // the heap.
  const char* const texts[] = {"", "ab", "abc", "a text on the heap", "another heap text!"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      string x(a);
      string y(b);
      x.swap(y);
      EXPECT_EQ(x, b);
      EXPECT_EQ(y, a);
      EXPECT_EQ(x.c_str()[x.size()], 0);
      x.append("!");  // both must still be usable after the exchange
      y.append("?");
      EXPECT_EQ(std_text(x), std::string(b) + "!");
      EXPECT_EQ(std_text(y), std::string(a) + "?");
    }
  }
}

TEST(String, Searches) {
  const string abc("abc");
  const string empty;
  const string text("abcabcABC");
  struct Case {
    const char* name;
    i32 got;
    i32 want;
  };
  // An empty text is found at the start position only while that lies inside the string: in "abc"
  // from 2 gives 2 and from 3 gives not_found. rfind clamps 100 to the last index, 2, but finds
  // nothing from 0.
  const Case cases[] = {
      {"empty in empty", empty.find("", 0), not_found},
      {"empty in abc from 2", abc.find("", 2), 2},
      {"empty in abc from 3", abc.find("", 3), not_found},
      {"c from 10", abc.find('c', 10), not_found},
      {"text from 1", text.find("abc", 1), 3},
      {"text too long", abc.find("abcd"), not_found},
      {"rfind empty from 100", abc.rfind("", 100), 2},
      {"rfind empty from 0", abc.rfind("", 0), not_found},
      {"rfind char from 100", abc.rfind('a', 100), 0},
      {"rfind char in empty", empty.rfind('a'), not_found},
      {"rfind text", text.rfind("abc"), 3},
      {"rfind text limited", text.rfind("abc", 2), 0},
      {"rfind longer", abc.rfind("abcd"), not_found},
      {"first_of", text.find_first_of("cB", 0), 2},
      {"first_of empty set", text.find_first_of("", 0), not_found},
      {"first_not_of", text.find_first_not_of("ab", 0), 2},
      {"first_not_of empty set", text.find_first_not_of("", 4), 4},
      {"first_not_of at end", text.find_first_not_of("", 9), not_found},
      {"ignore case", text.find_ignore_case("CAB", 0), 2},
      {"ignore case from", text.find_ignore_case("abc", 4), 6},
      {"ignore case empty", text.find_ignore_case("", 1), 1},
      {"rfind ignore case", text.rfind_ignore_case("ABC"), 6},
      {"rfind ignore case limited", text.rfind_ignore_case("ABC", 5), 3},
      {"rfind ignore case none", text.rfind_ignore_case("x"), not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  const wstring wide(u"xyzXYZ");
  EXPECT_EQ(wide.find(u"zX"), 2);
  EXPECT_EQ(wide.rfind(u'y'), 1);
  // The match at 0 lies before the start position, so the next one, "XYZ" at 3, is found.
  EXPECT_EQ(wide.find_ignore_case(u"xyz", 1), 3);
}

// The routines behind the text views report absence with the text's length.
TEST(String, ViewSearchesIgnoringCase) {
  const string_const_ref text("Hello hello");
  EXPECT_EQ(text.find_ignore_case("HELLO"), 0);
  EXPECT_EQ(text.find_ignore_case(""), 0);
  EXPECT_EQ(text.find_ignore_case("world"), 11);
  EXPECT_EQ(text.find_ignore_case("Hello hello!"), 11);
  EXPECT_EQ(text.rfind_ignore_case("HELLO"), 6);
  // The last index and not the length, 11, which would mean absent.
  EXPECT_EQ(text.rfind_ignore_case(""), 10);
  // On an empty text 0 is both the first position and the length, so the result alone cannot tell
  // found from absent.
  EXPECT_EQ(string_const_ref("").rfind_ignore_case(""), 0);
  EXPECT_EQ(text.rfind_ignore_case("xyz"), 11);
}

TEST(String, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    i8 compare;
    i8 nocase;
    bool equal_nocase;
  };
  // The plain comparison takes bytes as unsigned and the one without case as signed: 0xC3 is 195,
  // after "z" (122), or -61, before it. The literals with "B" and "b" are split because those
  // letters would otherwise be read as more hex digits of the escape.
  const Case cases[] = {
      {"ab", "abc", -1, -1, false},
      {"abc", "abc", 0, 0, true},
      {"\xc3\xa9", "z", 1, -1, false},  // unsigned bytes versus signed bytes
      {"Hello", "hELLO", -1, 0, true},
      {"\xc3\x84"
       "B",
       "\xc3\xa4"
       "b",
       -1, -1, false},  // only ASCII folds
      {"", "", 0, 0, true},
      {"a", "", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(string::compare(c.a, c.b), c.compare);
    EXPECT_EQ(compare_nocase(c.a, c.b), c.nocase);
    EXPECT_EQ(string::equals_nocase(c.a, c.b), c.equal_nocase);
  }
  const string s("xxHELLOxx");
  EXPECT_EQ(s.compare_ignore_case(2, 5, "hello"), 0);
  // The count is cut to the 7 characters left, "HELLOxx", which is longer than "hello" and so
  // compares greater.
  EXPECT_EQ(s.compare_ignore_case(2, 100, "hello"), 1);
  // Start -3 becomes 0 and the count stays 2, which selects the leading "xx".
  EXPECT_EQ(s.compare_ignore_case(-3, 2, "XX"), 0);
  EXPECT_TRUE(string("abc") == string_const_ref("abc"));
  EXPECT_TRUE("abc" == string("abc"));
  EXPECT_FALSE(string("abc") == "ab");
  EXPECT_TRUE(default_compare_functor::is_equal("a", "a"));
  EXPECT_TRUE(nocase_compare_functor::is_equal("A", "a"));
}

TEST(String, ReplaceAll) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  };
  // Matches are taken from left to right without overlap, so "abab" loses its first three
  // characters and keeps the last "b". Inserted text is not searched again, or replacing "a" with
  // "aa" would never end. An empty search text changes nothing.
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaa", "", "x", "aaa"},
      {"", "a", "x", ""},
      {"a-b-c", "-", "", "abc"},
      {"one two two", "two", "2", "one 2 2"},
      {"abab", "aba", "x", "xb"},
      {"xyz", "q", "Q", "xyz"},
      {"path/to/file", "/", "\\\\", "path\\\\to\\\\file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    string s(c.text);
    s.replace_all(c.from, c.to);
    EXPECT_EQ(s, c.want);
  }
  string mixed("Token=1&TOKEN=2&tok=3");
  // "tok" is only part of the search text, so the third name stays.
  mixed.replace_all_ignore_case("token", "t");
  EXPECT_EQ(mixed, "t=1&t=2&tok=3");
  wstring wide(u"a.b.c");
  wide.replace_all(u".", u"::");
  EXPECT_EQ(wide, u"a::b::c");
  wide.replace_all_ignore_case(u"A", u"x");
  EXPECT_EQ(wide, u"x::b::c");
}

TEST(String, Trim) {
  EXPECT_EQ(trim(" \tx \r\n"), "x");
  EXPECT_EQ(trim("\v\f"), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xa0x\xa0"), "\xa0x\xa0");  // no-break space is not ASCII white space
  const string_const_ref all_white("  ");
  // The result is a view into the argument, and for nothing but white space it is the empty view
  // at the end, not at the start.
  EXPECT_EQ(trim(all_white).data(), all_white.end());
}

// Copies the parts to std::string for comparison with a plain list; what split delivers are views
// into text.
std::vector<std::string> split_texts(string_const_ref text, string_const_ref separators, i32 max,
                                     split_mode mode = split_mode::keep_white_space) {
  array<string_const_ref> parts;
  split(parts, text, separators, max, mode);
  std::vector<std::string> out;
  for (const string_const_ref& p : parts) out.push_back(std_text(p));
  return out;
}

TEST(String, Split) {
  using parts = std::vector<std::string>;
  // Two separators in a row enclose an empty part, and one at the end is followed by an empty
  // part.
  EXPECT_EQ(split_texts("a,,b,", ",", 10), (parts{"a", "", "b", ""}));
  // Once the limit is reached, the last part takes the whole rest, separators included.
  EXPECT_EQ(split_texts("a,,b,", ",", 2), (parts{"a", ",b,"}));
  // An empty text still gives one empty part; only a limit of 0, as in the next check, gives none.
  EXPECT_EQ(split_texts("", ",", 10), (parts{""}));
  EXPECT_EQ(split_texts("a,b", ",", 0), (parts{}));
  // Each character of the separator text splits by itself.
  EXPECT_EQ(split_texts("a;b,c", ",;", 10), (parts{"a", "b", "c"}));
  EXPECT_EQ(split_texts("a,b", "", 10), (parts{"a,b"}));
  EXPECT_EQ(split_texts(" a , b ", ",", 10, split_mode::trim_white_space), (parts{"a", "b"}));

  array<string> copies;
  copies.push_back("kept");
  split(copies, "x|y", "|", 5);
  // split appends to the array: "kept" stays at 0, with "x" and "y" after it.
  ASSERT_EQ(copies.size(), 3);
  EXPECT_EQ(copies[2], "y");

  string_const_ref fixed[2];
  // The size of the array is the limit, so the second place takes the unsplit rest. The result is
  // the number of places filled.
  EXPECT_EQ(split(array_ref<string_const_ref>(fixed), "1 2 3", " "), 2);
  EXPECT_EQ(fixed[0], "1");
  EXPECT_EQ(fixed[1], "2 3");
}

// Stops after 10 parts, so a tokenizer that yields without advancing makes the comparison fail
// instead of hanging the test.
std::vector<std::string> tokens(string_const_ref text, string_const_ref separator) {
  string_tokenizer tokenizer(text);
  std::vector<std::string> out;
  string_const_ref part;
  while (tokenizer.next(part, separator) && out.size() < 10) out.push_back(std_text(part));
  return out;
}

std::vector<std::string> lines(string_const_ref text) {
  string_tokenizer tokenizer(text);
  std::vector<std::string> out;
  string_const_ref line;
  while (tokenizer.next_line(line)) out.push_back(std_text(line));
  return out;
}

TEST(String, Tokenizer) {
  using parts = std::vector<std::string>;
  EXPECT_EQ(tokens("k=v", "="), (parts{"k", "v"}));
  // A separator at the end adds no empty part here, unlike with split.
  EXPECT_EQ(tokens("a::b::", "::"), (parts{"a", "b"}));
  EXPECT_EQ(tokens("", ","), (parts{}));
  // "\r\n" and "\n\r" each end one line, and so does a single "\r" or "\n". The same character
  // twice ends two lines, which gives the empty line in the next two checks.
  EXPECT_EQ(lines("a\r\nb\n\rc\rd"), (parts{"a", "b", "c", "d"}));
  EXPECT_EQ(lines("a\n\nb"), (parts{"a", "", "b"}));
  EXPECT_EQ(lines("a\r\rb\n"), (parts{"a", "", "b"}));
}

// An empty separator used to yield empty parts forever without consuming
// anything; it now yields the whole rest once.
TEST(String, TokenizerWithEmptySeparatorEnds) {
  EXPECT_EQ(tokens("abc", ""), (std::vector<std::string>{"abc"}));
}

TEST(String, ConcatenationAndLists) {
  string head("ab");
  string joined = std::move(head) + "cd";
  EXPECT_EQ(joined, "abcd");

  const string_list_entry entry("filter", "value");
  EXPECT_EQ(entry.name, "filter");
  ASSERT_EQ(entry.values.size(), 1);
  EXPECT_EQ(entry.values[0], "value");
}

TEST(String, FixedDigitReaders) {
  struct Case {
    const char* text;
    i32 start;
    bool four;
    bool ok;
    u16 value;
    i32 end;
  };
  // On success the position moves past the digits. On failure it stops at the character that is no
  // digit, as at 2 in "20a6", or at the end of the text, and value keeps the 7 it was given. A
  // start beyond the end, 5 in "ab", is left as it is.
  const Case cases[] = {
      {"2026-12", 0, true, true, 2026, 4}, {"x1999", 1, true, true, 1999, 5}, {"20a6", 0, true, false, 7, 2},
      {"202", 0, true, false, 7, 3},       {"12:", 0, false, true, 12, 2},    {"1", 0, false, false, 7, 1},
      {"T09", 1, false, true, 9, 3},       {"ab", 5, false, false, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u16 value = 7;
    i32 position = c.start;
    const bool ok = c.four ? hidden::read_fixed_digits4(value, c.text, position)
                           : hidden::read_fixed_digits2(value, c.text, position);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(position, c.end);
  }
}

// An enum value whose type name, number, text and validity can be combined freely. It keeps the
// pointers it is given, so the texts must outlive it, as string literals do.
class fake_enum final : public StringEnum::IStringEnum {
 public:
  fake_enum(const char* type, u32 number, const char* text, bool valid)
      : type_(type), number_(number), text_(text), valid_(valid) {}
  string_const_ref toString() const override { return text_; }
  u32 value() const override { return number_; }
  string_const_ref enumName() const override { return type_; }
  bool isValid() const override { return valid_; }

 private:
  const char* type_;
  u32 number_;
  const char* text_;
  bool valid_;
};

TEST(String, StringEnumOrder) {
  const fake_enum a("Color", 1, "Red", true);
  const fake_enum b("Color", 2, "Green", true);
  const fake_enum c("Colour", 0, "Blue", true);
  const fake_enum same_number_other_text("Color", 1, "Rose", true);
  const fake_enum invalid("Color", 1, "Zzz", false);
  EXPECT_EQ(StringEnum::compare(a, a), 0);
  EXPECT_EQ(StringEnum::compare(a, b), -1);
  // "Color" sorts before "Colour" although its number, 2, is the greater one.
  EXPECT_EQ(StringEnum::compare(b, c), -1);  // type name first
  // Type name and number are equal, so the texts decide: "Red" comes before "Rose".
  EXPECT_EQ(StringEnum::compare(a, same_number_other_text), -1);
  EXPECT_EQ(StringEnum::compare(a, invalid), 0);  // texts only count when both are valid
}

}  // namespace
}  // namespace orv
