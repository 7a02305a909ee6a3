#include "Softphone_LocalizableText.h"

#include <cstdlib>
#include <string>

#include "Softphone_Locale.h"
#include "Softphone_TranslationConstants.h"
#include "linux/Softphone_LocaleEnvironment.h"
#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace Softphone {
namespace {

using orv::testing_support::std_text;

orv::xml::tree parsedDocument(const char* text) {
  orv::xml::tree document;
  EXPECT_TRUE(orv::xml::parse(document, text)) << text;
  return document;
}

TEST(PreferenceLocalizableText, PicksTheVariantByLocaleThenLanguageThenNone) {
  struct Case {
    const char* locale;
    const char* language;
    const char* children;
    const char* text;  // "(default)" for the caller's default
    bool localizable;
    const char* context;
  };
  const Case cases[] = {
      {"zh-Hant-TW", "", "<m lang='zh'>zh</m><m lang='zh-Hant-TW'>tw</m><m>none</m>", "tw", false, ""},
      {"zh-Hant-TW", "", "<m lang='zh-Hant-TW' localizable='1'>tw</m>", "tw", true, ""},
      // The locale cut before its first "-".
      {"zh-Hant-TW", "", "<m>none</m><m lang='zh'>zh</m>", "zh", false, ""},
      // The language, then the language cut before its first "_".
      {"zh-TW", "zh_TW", "<m lang='zh_TW'>posix</m><m>none</m>", "posix", false, ""},
      {"", "pt_BR", "<m lang='pt'>pt</m><m>none</m>", "pt", false, ""},
      // The locale before the language.
      {"de-AT", "fr_FR", "<m lang='fr_FR'>fr</m><m lang='de'>de</m>", "de", false, ""},
      // No language of the user's: the first variant without one, or with an
      // empty one; localizable unless it says "0".
      {"de-DE", "de_DE", "<m lang='fr'>fr</m><m context='ctx'>none</m>", "none", true, "ctx"},
      {"de-DE", "de_DE", "<m lang=''>empty</m><m>none</m>", "empty", true, ""},
      {"de-DE", "de_DE", "<m localizable='0'>none</m>", "none", false, ""},
      {"de-DE", "de_DE", "<m localizable='yes'>none</m>", "none", true, ""},
      // "lang" compares byte for byte.
      {"de-DE", "de_DE", "<m lang='DE'>DE</m>", "(default)", true, "d"},
      {"", "", "<other>x</other>", "(default)", true, "d"},
  };
  const LocalizableText fallback{orv::stable_string("(default)"), true, orv::stable_string("d")};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.locale << " " << c.language << " " << c.children);
    const orv::xml::tree parent = parsedDocument((std::string("<p>") + c.children + "</p>").c_str());
    const LocalizableText text = LocalizableText::readForLanguages(c.locale, c.language, parent, "m", fallback);
    EXPECT_EQ(std_text(text.text), c.text);
    EXPECT_EQ(text.localizable, c.localizable);
    EXPECT_EQ(std_text(text.context), c.context);
  }
}

TEST(PreferenceLocalizableText, ReadAllKeysEveryVariantForTheTranslations) {
  const orv::xml::tree parent = parsedDocument(
      "<p><m lang='en'>en</m><m>override</m><m lang='de'>de1</m><x lang='fr'>other</x><m lang=''>empty</m>"
      "<m lang='de'>de2</m></p>");
  std::string keyed;
  for (const auto& entry : LocalizableText::readAll(parent, "m")) {
    keyed += std_text(entry.key) + "=" + std_text(entry.value) + ";";
  }
  EXPECT_EQ(keyed, "=empty;_default=en;_default_override=override;de=de2;");

  EXPECT_EQ(std_text(TranslationConstants::pluralCategories().at(6)), "singular");
  EXPECT_EQ(TranslationConstants::pluralCategories().find(7), nullptr);
}

TEST(PreferenceLocalizableText, LinuxNamesComeFromTheMessageLocale) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* locale;
    const char* language;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-TW", "zh_TW"},
      {"", "de_AT.UTF-8@euro", "zh_TW.UTF-8", "de-AT", "de_AT"},
      {"pt_BR", "de_AT", "zh_TW", "pt-BR", "pt_BR"},
      {nullptr, nullptr, "zh_Hant_TW", "zh-Hant-TW", "zh_Hant_TW"},
      {nullptr, nullptr, "fr", "fr", "fr"},
      {"C", "de_DE", "de_DE", "", ""},
      {nullptr, "POSIX", "de_DE", "", ""},
      {nullptr, nullptr, "C.UTF-8", "", ""},
      {nullptr, nullptr, nullptr, "", ""},
      {nullptr, nullptr, "x y", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-")
                                    << " " << (c.lang ? c.lang : "-"));
    const Platform::LocaleNames names = Platform::localeNamesOf(c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(std_text(names.locale), c.locale);
    EXPECT_EQ(std_text(names.language), c.language);
  }
}

// read() asks the environment at every call.
TEST(PreferenceLocalizableText, ReadFollowsTheEnvironment) {
  struct SavedVariable {
    const char* name;
    std::string value;
    bool set;
  };
  SavedVariable saved[] = {{"LC_ALL", "", false}, {"LC_MESSAGES", "", false}, {"LANG", "", false}};
  for (SavedVariable& variable : saved) {
    const char* value = std::getenv(variable.name);
    variable.set = value != nullptr;
    if (value != nullptr) variable.value = value;
    unsetenv(variable.name);
  }
  const orv::xml::tree parent = parsedDocument("<p><m lang='pt'>pt</m><m lang='de-AT'>at</m><m>none</m></p>");
  const LocalizableText fallback;
  setenv("LANG", "pt_BR.UTF-8", 1);
  EXPECT_EQ(std_text(getLanguageName()), "pt_BR");
  EXPECT_EQ(std_text(LocalizableText::read(parent, "m", fallback).text), "pt");
  setenv("LC_MESSAGES", "de_AT.UTF-8", 1);
  EXPECT_EQ(std_text(getLocaleName()), "de-AT");
  EXPECT_EQ(std_text(LocalizableText::read(parent, "m", fallback).text), "at");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(std_text(LocalizableText::read(parent, "m", fallback).text), "none");
  for (const SavedVariable& variable : saved) {
    if (variable.set) {
      setenv(variable.name, variable.value.c_str(), 1);
    } else {
      unsetenv(variable.name);
    }
  }
}

}  // namespace
}  // namespace Softphone
