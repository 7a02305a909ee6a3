#include "orv_icu_entry_points.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::icu {
namespace {

std::string keyword(const entry_points& icu, UPluralRules* rules, double n) {
  UChar buffer[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = icu.plural_category(rules, n, buffer, 16, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  return std::string(buffer, buffer + length);
}

TEST(IcuEntryPoints, PluralCategoriesFollowTheLocale) {
  const entry_points& icu = entry_points::get();
  UErrorCode status = U_ZERO_ERROR;
  UPluralRules* russian = icu.plural_rules_open("ru", &status);
  UPluralRules* english = icu.plural_rules_open("en", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(keyword(icu, russian, 1), "one");
  EXPECT_EQ(keyword(icu, russian, 3), "few");
  EXPECT_EQ(keyword(icu, russian, 5), "many");
  EXPECT_EQ(keyword(icu, english, 1), "one");
  EXPECT_EQ(keyword(icu, english, 2), "other");

  UChar buffer[8];
  status = U_ZERO_ERROR;
  icu.plural_category(english, 1, nullptr, 8, &status);
  EXPECT_EQ(status, U_ILLEGAL_ARGUMENT_ERROR);
  status = U_ZERO_ERROR;
  icu.plural_category(english, 1, buffer, -1, &status);
  EXPECT_EQ(status, U_ILLEGAL_ARGUMENT_ERROR);
  status = U_MEMORY_ALLOCATION_ERROR;
  EXPECT_EQ(icu.plural_category(english, 1, buffer, 8, &status), 0);
  EXPECT_EQ(status, U_MEMORY_ALLOCATION_ERROR);
  icu.plural_rules_close(russian);
  icu.plural_rules_close(english);
  icu.plural_rules_close(nullptr);
}

TEST(IcuEntryPoints, CollatorAtSecondaryStrengthIgnoresCaseOnly) {
  const entry_points& icu = entry_points::get();
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = icu.collator_open("en", &status);
  ASSERT_NE(collator, nullptr);
  icu.collator_strength(collator, UCOL_SECONDARY);
  const std::u16string a = u"apple", upper = u"APPLE", accented = u"\u00e1pple", b = u"Banana";
  auto compare = [&](const std::u16string& x, const std::u16string& y) {
    return icu.collator_compare(collator, x.data(), static_cast<int32_t>(x.size()), y.data(),
                                static_cast<int32_t>(y.size()));
  };
  EXPECT_EQ(compare(a, upper), UCOL_EQUAL);
  EXPECT_EQ(compare(a, accented), UCOL_LESS);
  EXPECT_EQ(compare(b, a), UCOL_GREATER);

  // A failed status stops the attribute setter; null objects are ignored.
  status = U_ILLEGAL_ARGUMENT_ERROR;
  icu.collator_attribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &status);
  EXPECT_EQ(compare(a, accented), UCOL_LESS);
  status = U_ZERO_ERROR;
  icu.collator_attribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &status);
  EXPECT_EQ(compare(a, accented), UCOL_EQUAL);
  icu.collator_attribute(nullptr, UCOL_STRENGTH, UCOL_PRIMARY, &status);
  icu.collator_strength(nullptr, UCOL_PRIMARY);
  icu.collator_close(collator);
  icu.collator_close(nullptr);
}

TEST(IcuEntryPoints, CaseMappingUsesTheLocale) {
  const entry_points& icu = entry_points::get();
  const std::u16string text = u"Istanbul izmir";
  const auto size = static_cast<int32_t>(text.size());
  UChar out[32];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = icu.to_upper(out, 32, text.data(), size, "tr", &status);
  EXPECT_EQ(std::u16string(out, out + n), u"ISTANBUL \u0130ZM\u0130R");
  n = icu.to_lower(out, 32, text.data(), size, "tr", &status);
  EXPECT_EQ(std::u16string(out, out + n), u"\u0131stanbul izmir");
  n = icu.to_upper(out, 32, text.data(), size, "en", &status);
  EXPECT_EQ(std::u16string(out, out + n), u"ISTANBUL IZMIR");
  const std::u16string plain = u"ABC";
  n = icu.to_lower(out, 32, plain.data(), 3, nullptr, &status);
  EXPECT_EQ(std::u16string(out, out + n), u"abc");
  EXPECT_TRUE(U_SUCCESS(status));
}

TEST(IcuEntryPoints, TransliteratorOpenTakesUtf8Ids) {
  const entry_points& icu = entry_points::get();
  UErrorCode status = U_ZERO_ERROR;
  UTransliterator* handle = icu.transliterator_open("Latin-Cyrillic", UTRANS_REVERSE, nullptr, 0, nullptr, &status);
  ASSERT_NE(handle, nullptr);
  UChar text[16] = u"\u041c\u0438\u0440";
  int32_t length = 3, limit = 3;
  icu.transliterate(handle, text, &length, 16, 0, &limit, &status);
  EXPECT_EQ(std::u16string(text, text + length), u"Mir");
  icu.transliterator_close(handle);
  icu.transliterator_close(nullptr);

  status = U_ZERO_ERROR;
  EXPECT_EQ(icu.transliterator_open("No\xff-Such", UTRANS_FORWARD, nullptr, 0, nullptr, &status), nullptr);
  EXPECT_TRUE(U_FAILURE(status));
  status = U_ZERO_ERROR;
  EXPECT_EQ(icu.transliterator_open(nullptr, UTRANS_FORWARD, nullptr, 0, nullptr, &status), nullptr);
  EXPECT_TRUE(U_FAILURE(status));
}

}  // namespace
}  // namespace orv::icu
