#include "PreferenceKeys_ValueText.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orv_test_support.h"

namespace PreferenceKeys {
namespace {

using orv::testing_support::std_text;

struct TextCase {
  const char* text;
  const char* written;  // the text of the value read from `text`
};

// text -> value -> text through the rules of T.
template <class T>
void expectRoundTrips(std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::Message() << ValueText<T>::typeName.data() << " \"" << c.text << "\"");
    EXPECT_EQ(std_text(ValueText<T>::write(ValueText<T>::read(c.text))), c.written);
  }
}

TEST(PreferenceValueText, EveryTypeReadsItsTextsAndZeroForTheRest) {
  expectRoundTrips<bool>({{"on", "on"}, {"ON", "on"}, {"1", "on"}, {"off", "off"}, {"yes", "off"}, {"", "off"},
                          {"on ", "off"}, {"01", "off"}});
  // Integers: the whole text, an optional sign; anything else, and a number
  // outside the type's range, reads 0.
  expectRoundTrips<unsigned short>({{"0", "0"}, {"65535", "65535"}, {"+7", "7"}, {"65536", "0"}, {"-1", "0"},
                                    {"12a", "0"}, {" 5", "0"}, {"", "0"}});
  expectRoundTrips<int>({{"-5", "-5"}, {"+3", "3"}, {"2147483647", "2147483647"},
                         {"-2147483648", "-2147483648"}, {"2147483648", "0"}, {"3000000000", "0"},
                         {"12ab", "0"}, {"- 3", "0"}, {"", "0"}});
  expectRoundTrips<unsigned int>({{"3000000000", "3000000000"}, {"4294967295", "4294967295"},
                                  {"4294967296", "0"}, {"-1", "0"}, {"0x10", "0"}});
  expectRoundTrips<double>({{"1.5", "1.500000"}, {"2.5 apples", "2.500000"}, {" -0.25e1", "-2.500000"},
                            {"abc", "0.000000"}, {"", "0.000000"}});
  expectRoundTrips<float>({{"1.5", "1.500000"}, {"0.1", "0.100000"}, {"x1", "0.000000"}});
  expectRoundTrips<orv::string>({{"a;b=c ", "a;b=c "}, {"", ""}});
  expectRoundTrips<orv::filesystem2::path>({{"/home/u/a.txt", "/home/u/a.txt"}, {"rel\\dir/f", "rel/dir/f"}});
  expectRoundTrips<orv::xml::tree>({{"<a x=\"1\">\n  <b>t &amp; u</b>\n</a>", "<a x=\"1\"><b>t &amp; u</b></a>"},
                                    {"<a>", ""}, {"not xml", ""}, {"", ""}});
  // RFC 4648 section 10.
  expectRoundTrips<orv::array<unsigned char>>({{"", ""}, {"Zg==", "Zg=="}, {"Zm8=", "Zm8="}, {"Zm9v", "Zm9v"},
                                               {"Zm9vYg==", "Zm9vYg=="}, {"Zm9vYmFy", "Zm9vYmFy"},
                                               {"Zm9v!", ""}, {"Zm9vY", ""}});
  expectRoundTrips<orv::small_string_map>({
      {"a=1;b=2;", "a=1;b=2;"},
      // Empty pieces and pieces without "=" are skipped; the first "="
      // splits; names and values are trimmed.
      {" a = 1 ; ;b;c=x=y", "a=1;c=x%3Dy;"},
      // A later pair replaces the value of an earlier one in its place.
      {"b=1;a=2;b=3", "b=3;a=2;"},
      {"n%20x=v%3B;p=a+b", "n%20x=v%3B;p=a%2Bb;"},
      {"=v;", "=v;"},
      {"", ""},
  });
  expectRoundTrips<Softphone::IncomingCallsMode>({{"auto", "auto"}, {"push", "push"}, {"keepAwake", "keepAwake"},
                                                  {"localPush", "localPush"}, {"Push", "off"}, {"", "off"}});
  expectRoundTrips<Softphone::RingerSetting>({{"11", "11"}, {"23", "23"}, {"33", "33"}, {"34", "11"},
                                              {"01", "11"}, {"111", "11"}, {"", "11"}});
  expectRoundTrips<Softphone::DialAction::Id>({{"voiceCall", "voiceCall"}});
  expectRoundTrips<Data::QuickdialMode>({{"EDITABLE", "editable"}, {"readonly", "readOnly"},
                                         {"blfReadOnly", "blfReadOnly"}, {"read Only", "disabled"}, {"", "disabled"}});
  expectRoundTrips<Softphone::Provisioning::Code>({{"ab*12?x=1", "ab*12?x=1"}});
}

TEST(PreferenceValueText, ValuesWithoutANameWriteTheirFallback) {
  EXPECT_EQ(std_text(ValueText<Softphone::IncomingCallsMode>::write(Softphone::IncomingCallsMode(9))), "off");
  // Digits only for the values 0 to 2 of each part.
  EXPECT_EQ(std_text(ValueText<Softphone::RingerSetting>::write({5, 1})), "2");
  EXPECT_EQ(std_text(ValueText<Softphone::RingerSetting>::write({2, -1})), "30");
  EXPECT_THROW((void)ValueText<Data::QuickdialMode>::write(Data::QuickdialMode(7u)),
               orv::StringEnum::InvalidStringEnumValueException);
  Data::QuickdialMode mode;
  EXPECT_EQ(std_text(ValueText<Data::QuickdialMode>::typeName),
            "StringEnum<" + std_text(mode.enumName()) + ">");
}

TEST(PreferenceValueText, ProvisioningCodeSplitsCodeQueryAndShortCode) {
  struct Case {
    const char* text;
    const char* code;
    const char* query;
    const char* shortCode;
    bool asterisk;
  };
  const Case cases[] = {
      {"ab*12?x=1?y", "AB*12", "x=1?y", "AB", true},
      {"abc", "ABC", "", "ABC", false},
      {"?q", "", "q", "", false},
      {"*x", "*X", "", "", true},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Softphone::Provisioning::Code code = ValueText<Softphone::Provisioning::Code>::read(c.text);
    EXPECT_EQ(std_text(code.text), c.text);
    EXPECT_EQ(std_text(code.code), c.code);
    EXPECT_EQ(std_text(code.query), c.query);
    EXPECT_EQ(std_text(code.shortCode), c.shortCode);
    EXPECT_EQ(code.hasAsterisk, c.asterisk);
  }
}

TEST(PreferenceValueText, NumbersPrintAndReadLikeTheCLibrary) {
  // The process runs in the "C" locale: the C library is the reference.
  for (const double value : {0.0, -0.0, 1.5, -2.25, 1e-7, 5e-7, 123456789.987654321, 1e30, -1e300, DBL_MAX}) {
    SCOPED_TRACE(value);
    char expected[400];
    std::snprintf(expected, sizeof expected, "%f", value);
    EXPECT_EQ(std_text(ValueText<double>::write(value)), expected);
    std::snprintf(expected, sizeof expected, "%f", static_cast<double>(static_cast<float>(value)));
    EXPECT_EQ(std_text(ValueText<float>::write(static_cast<float>(value))), expected);
  }
  for (const char* text : {"1e30", "0x1p3", "  .5e-3xyz", "-inf", "1e400", "4.9e-324", "+12.", "e5", "."}) {
    SCOPED_TRACE(text);
    char* end = nullptr;
    const double expected = std::strtod(text, &end);
    EXPECT_EQ(ValueText<double>::read(text), end == text ? 0.0 : expected);
  }
}

// The map text of {s: s}, as Python's percent-encoding with the same
// unreserved characters writes it (one line per text).
TEST(PreferenceValueText, MapTextsEncodeLikePythonQuote) {
  ORV_REQUIRE_TOOL("python3");
  std::vector<std::string> texts = {"plain", "a b;c=d%e+f", "-_.!~*'():@", "\xc3\xbc\xe2\x82\xac \xf0\x9f\x98\x80",
                                    "x/y?z#&"};
  std::string every;
  for (int byte = 1; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
  texts.push_back(every);
  std::string command =
      "python3 -c 'import sys, urllib.parse\n"
      "for h in sys.argv[1:]:\n"
      "  q = urllib.parse.quote(bytes.fromhex(h), safe=\"-_.!~*\\x27():@\")\n"
      "  print(q + \"=\" + q + \";\")'";
  for (const std::string& text : texts) {
    command += " " + orv::testing_support::to_hex(orv::testing_support::bytes_of(std::string_view(text)));
  }
  const orv::testing_support::command_result python = orv::testing_support::run_command(command);
  ASSERT_EQ(python.exit_code, 0) << python.output;
  std::string expected = python.output;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::size_t end = expected.find('\n');
    ASSERT_NE(end, std::string::npos);
    orv::small_string_map map;
    map.append(orv::stable_string(orv::testing_support::view_of(text)),
               orv::stable_string(orv::testing_support::view_of(text)));
    const orv::string written = ValueText<orv::small_string_map>::write(map);
    EXPECT_EQ(std_text(written), expected.substr(0, end));
    expected.erase(0, end + 1);
    const orv::small_string_map read = ValueText<orv::small_string_map>::read(written);
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(std_text(read.pair(0).key), text);
    EXPECT_EQ(std_text(read.pair(0).value), text);
  }
}

TEST(PreferenceValueText, LongMapTextsKeepOnePairPerName) {
  // 60 000 pieces over 1 000 names: each name once, in first-seen order,
  // with its last value.
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "n" + std::to_string(i % 1000) + "=" + std::to_string(i) + ";";
  const orv::small_string_map map = ValueText<orv::small_string_map>::read(orv::testing_support::view_of(text));
  ASSERT_EQ(map.size(), 1000);
  for (int name = 0; name < 1000; name += 333) {
    EXPECT_EQ(std_text(map.pair(name).key), "n" + std::to_string(name));
    EXPECT_EQ(std_text(map.pair(name).value), std::to_string(59000 + name));
  }
}

}  // namespace
}  // namespace PreferenceKeys
