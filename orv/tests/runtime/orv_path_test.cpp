#include "orv_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_test_support.h"

namespace orv::filesystem2 {
namespace {

using testing_support::std_text;

using testing_support::utf8;

// The root and the components of a parsed text, "|"-separated.
std::string parsed(const char16_t* text) {
  path p;
  EXPECT_TRUE(path::parse(p, text));
  std::string out = "[" + utf8(p.root()) + "]";
  for (const wstring& c : p.components()) out += "|" + utf8(c);
  return out;
}

bool valid(const char16_t* text) {
  path p;
  path::parse(p, text);
  return p.is_valid();
}

TEST(Path, Parses) {
  struct Case {
    const char16_t* text;
    const char* parts;
  };
  const Case cases[] = {
      {u"", "[]"},
      {u"C:", "[C:\\]"},
      {u"C:\\", "[C:\\]"},
      {u"C:/Windows/", "[C:\\]|Windows"},
      {u"\\\\srv\\share\\a", "[\\\\srv\\]|share|a"},
      {u"//srv", "[\\\\srv\\]"},
      {u"a\\\\b", "[]|a||b"},
      {u"a//b", "[]|a||b"},
      {u"a/b/", "[]|a|b"},
      {u"..\\x", "[]|..|x"},
      {u"\\", "[\\]"},
      {u"/home/user/.config", "[\\]|home|user|.config"},
      {u"///x", "[\\]|||x"},
      {u"C:name", "[]|C:name"},
      {u"1:\\x", "[1:\\]|x"},
      {u"a\u00e9\\\u4e2d", "[]|a\u00e9|\u4e2d"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.parts) << utf8(c.text);

  // Parsing replaces what the path held.
  path p;
  path::parse(p, u"C:\\a\\b");
  path::parse(p, u"x");
  EXPECT_EQ(utf8(p.to_wstring()), "x");
}

TEST(Path, Validity) {
  const std::u16string longest(259, u'n');
  const std::u16string too_long(260, u'n');
  struct Case {
    std::u16string text;
    bool valid;
  };
  const Case cases[] = {
      {u"", false},
      {u"C:", true},
      {u"\\", true},
      {u"x", true},
      {u"a//b", false},
      {u"a/b/", true},
      {u"C:name", false},
      {u"1:\\x", false},
      {u"\u00e9:\\x", true},
      {u"C:\\a\\..\\b", true},
      {u"C:\\..\\b", false},
      {u"\\a\\b\\..\\..\\c", true},
      {u"\\a\\.\\..\\..", false},
      {u"..\\b", true},
      {u"..\\..\\b", true},
      {u"\\\\srv\\share", true},
      {u"\\\\s;rv\\share", false},
      {u"\\\\srv\\..", false},
      {u"C:\\" + longest, true},
      {u"C:\\" + too_long, false},
      {u"C:\\ a", false},
      {u"C:\\a ", false},
      {u"C:\\a\u3000", false},
      {u"C:\\a b", true},
      {u"C:\\a\tb", false},
      {u"C:\\a\u0085b", false},
      {u"a<b", false},
      {u"a>b", false},
      {u"a\"b", false},
      {u"a|b", false},
      {u"a?b", false},
      {u"a*b", false},
      {u"a.b.c", true},
      {u"a;b[1]+=", true},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.text.c_str()), c.valid) << utf8(c.text.c_str());
}

TEST(Path, RootKindsAndSameRoot) {
  EXPECT_EQ(path::kind_of_root(u""), path::root_kind::relative);
  EXPECT_EQ(path::kind_of_root(u"\\"), path::root_kind::current_drive);
  EXPECT_EQ(path::kind_of_root(u"C:\\"), path::root_kind::drive);
  EXPECT_EQ(path::kind_of_root(u"\\\\srv\\"), path::root_kind::server);
  EXPECT_EQ(path::kind_of_root(u"C:"), path::root_kind::other);

  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool same;
  };
  const Case cases[] = {
      {u"c:\\", u"C:\\", true},
      {u"\\\\SRV\\", u"\\\\srv\\", true},
      {u"\\", u"C:\\", false},
      {u"", u"", true},
      {u"\\", u"\\", true},
      {u"C:\\", u"D:\\", false},
      {u"\\\\srv\\", u"\\\\sr;v\\", false},
      {u"\\\\a\\", u"\\\\b\\", false},
      {u"", u"\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path::same_root(c.a, c.b), c.same) << utf8(c.a) << " " << utf8(c.b);
}

TEST(Path, NativeText) {
  path p;
  path::parse(p, u"C:\\a\\b");
  EXPECT_EQ(utf8(p.to_wstring()), "C:/a/b");
  path::parse(p, u"x");
  EXPECT_EQ(utf8(p.to_wstring()), "x");
  path::parse(p, u"\\\\srv\\share\\f");
  EXPECT_EQ(utf8(p.to_wstring()), "//srv/share/f");
  path::parse(p, u"\\");
  EXPECT_EQ(utf8(p.to_wstring()), "/");

  path::parse(p, u"/home/\u00e9l\u00e8ve/\U0001F600.txt");
  EXPECT_EQ(utf8(p.to_wstring()), "/home/\u00e9l\u00e8ve/\U0001F600.txt");
  string eight_bit("> ");
  EXPECT_EQ(std_text(p.format(eight_bit, 2)), "> /home/\u00e9l\u00e8ve");
  wstring sixteen;
  EXPECT_EQ(utf8(p.format(sixteen, 0)), "/");
  string all;
  EXPECT_EQ(std_text(p.format(all, 99)), "/home/\u00e9l\u00e8ve/\U0001F600.txt");
  // A surrogate without its partner cannot reach a file name as such.
  const std::u16string lone = std::u16string(u"/a") + char16_t(0xDC00);
  path::parse(p, lone.c_str());
  string replaced;
  EXPECT_EQ(std_text(p.format(replaced, 1)), "/a\xef\xbf\xbd");

  // Appended names are taken whole, separators included.
  path base;
  path::parse(base, u"/data");
  const path joined = std::move(base) / u"a\\b";
  EXPECT_EQ(joined.components().size(), 2);
  EXPECT_EQ(utf8(joined.to_wstring()), "/data/a\\b");

  // Copies are independent.
  path copy(joined);
  copy = std::move(copy) / u"c";
  EXPECT_EQ(utf8(copy.to_wstring()), "/data/a\\b/c");
  EXPECT_EQ(joined.components().size(), 2);
}

TEST(Path, Extensions) {
  struct Find {
    const char16_t* name;
    i32 index;
  };
  for (const Find& c : {Find{u"a.b.c", 3}, Find{u"abc", 3}, Find{u".profile", 0}, Find{u".", 1}, Find{u"..", 2},
                        Find{u"", 0}, Find{u"a.", 1}}) {
    EXPECT_EQ(hidden::find_extension(c.name), c.index) << utf8(c.name);
  }
  struct Replace {
    const char16_t* name;
    const char16_t* extension;
    const char* result;
  };
  const Replace replaces[] = {
      {u"a.txt", u"md", "a.md"},
      {u"a.txt", u".md", "a.md"},
      {u"a", u"md", "a.md"},
      {u"a", u".md", "a.md"},
      {u"a.txt", u"", "a."},
      {u"a.b.txt", u"temp", "a.b.temp"},
      {u"settings.xml", u".xml.temp", "settings.xml.temp"},
  };
  for (const Replace& c : replaces) {
    wstring name(c.name);
    EXPECT_EQ(utf8(hidden::replace_extension(name, c.extension)), c.result) << utf8(c.name) << " " << utf8(c.extension);
  }
}

}  // namespace
}  // namespace orv::filesystem2
