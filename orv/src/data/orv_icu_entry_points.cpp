#include "orv_icu_entry_points.h"

#include <unicode/ustring.h>

#include <atomic>

#include "orv_charset.h"
#include "orv_string.h"

namespace orv::icu {
namespace {

UTransliterator* transliterator_open(const char* id_utf8, UTransDirection direction, const UChar* rules,
                                     int32_t rules_length, UParseError* parse_error, UErrorCode* status) {
  wstring id;
  charset::append_utf8_to_wstring(id, string_const_ref(id_utf8));
  return utrans_openU(id.c_str(), -1, direction, rules, rules_length, parse_error, status);
}

void transliterate(const UTransliterator* handle, UChar* text, int32_t* text_length, int32_t capacity, int32_t start,
                   int32_t* limit, UErrorCode* status) {
  utrans_transUChars(handle, text, text_length, capacity, start, limit, status);
}

void transliterator_close(UTransliterator* handle) {
  if (handle != nullptr) utrans_close(handle);
}

int32_t to_lower(UChar* destination, int32_t capacity, const UChar* source, int32_t length, const char* locale,
                 UErrorCode* status) {
  return u_strToLower(destination, capacity, source, length, locale, status);
}

int32_t to_upper(UChar* destination, int32_t capacity, const UChar* source, int32_t length, const char* locale,
                 UErrorCode* status) {
  return u_strToUpper(destination, capacity, source, length, locale, status);
}

UCollator* collator_open(const char* locale, UErrorCode* status) {
  UCollator* collator = ucol_open(locale, status);
  if (U_FAILURE(*status) && collator != nullptr) {
    ucol_close(collator);
    collator = nullptr;
  }
  return collator;
}

void collator_close(UCollator* collator) {
  if (collator != nullptr) ucol_close(collator);
}

void collator_strength(UCollator* collator, UCollationStrength strength) {
  if (collator != nullptr) ucol_setStrength(collator, strength);
}

void collator_attribute(UCollator* collator, UColAttribute attribute, UColAttributeValue value, UErrorCode* status) {
  if (collator == nullptr || U_FAILURE(*status)) return;
  ucol_setAttribute(collator, attribute, value, status);
}

UCollationResult collator_compare(const UCollator* collator, const UChar* source, int32_t source_length,
                                  const UChar* target, int32_t target_length) {
  return ucol_strcoll(collator, source, source_length, target, target_length);
}

void plural_rules_close(UPluralRules* rules) {
  if (rules != nullptr) uplrules_close(rules);
}

UPluralRules* plural_rules_open(const char* locale, UErrorCode* status) {
  return uplrules_open(locale, status);
}

int32_t plural_category(const UPluralRules* rules, double number, UChar* keyword, int32_t capacity,
                        UErrorCode* status) {
  if (U_FAILURE(*status)) return 0;
  if ((keyword == nullptr && capacity != 0) || capacity < 0) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return 0;
  }
  return uplrules_select(rules, number, keyword, capacity, status);
}

constexpr entry_points linked = {
    transliterator_open, transliterate,     transliterator_close, to_lower,           to_upper,
    collator_open,       collator_close,    collator_strength,    collator_attribute, collator_compare,
    plural_rules_close,  plural_rules_open, plural_category,
};

std::atomic<const entry_points*> override_table{nullptr};

}  // namespace

const entry_points& entry_points::get() noexcept {
  const entry_points* table = override_table.load(std::memory_order_acquire);
  return table != nullptr ? *table : linked;
}

namespace hidden {

void set_entry_points_for_test(const entry_points* table) noexcept {
  override_table.store(table, std::memory_order_release);
}

}  // namespace hidden
}  // namespace orv::icu
