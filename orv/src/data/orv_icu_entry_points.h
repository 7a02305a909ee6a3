// orv_icu_entry_points.h: the process-wide table of ICU entry points, the one
// road from the foundation to ICU: transliteration, case mapping, collation
// and plural rules, in a fixed order of thirteen slots.
//
// Every entry has the signature of the ICU C function it stands for and calls
// it; the transliterator's open alone adds work (it takes the transform id as
// UTF-8, invalid bytes read as U+FFFD). The closers and the collator setters
// accept null objects and then do nothing; the attribute setter and the
// plural category also do nothing once the status reports a failure.
// ICU is linked directly, so in this build no entry is missing; a null entry
// still means "ICU not available" to the users (tests install such tables).
//
// This header includes ICU's C headers (which pull in standard C++ headers):
// include it from .cpp files only.
// Thread: the table is immutable; thread-safety of the objects is ICU's.
// Errors: ICU's status codes; nothing is thrown.
#pragma once

#include <unicode/ucol.h>
#include <unicode/upluralrules.h>
#include <unicode/utrans.h>

namespace orv::icu {

struct entry_points {
  // 0: utrans_openU with the id converted from NUL-terminated UTF-8 (null:
  // empty). Returns the handle as ICU gives it (null on failure).
  UTransliterator* (*transliterator_open)(const char* id_utf8, UTransDirection direction, const UChar* rules,
                                          int32_t rules_length, UParseError* parse_error, UErrorCode* status);
  // 1: utrans_transUChars.
  void (*transliterate)(const UTransliterator* handle, UChar* text, int32_t* text_length, int32_t capacity,
                        int32_t start, int32_t* limit, UErrorCode* status);
  // 2: utrans_close.
  void (*transliterator_close)(UTransliterator* handle);
  // 3, 4: u_strToLower, u_strToUpper (a null locale is ICU's default).
  int32_t (*to_lower)(UChar* destination, int32_t capacity, const UChar* source, int32_t length, const char* locale,
                      UErrorCode* status);
  int32_t (*to_upper)(UChar* destination, int32_t capacity, const UChar* source, int32_t length, const char* locale,
                      UErrorCode* status);
  // 5-9: ucol_open, ucol_close, ucol_setStrength, ucol_setAttribute,
  // ucol_strcoll (-1, 0 or 1).
  UCollator* (*collator_open)(const char* locale, UErrorCode* status);
  void (*collator_close)(UCollator* collator);
  void (*collator_strength)(UCollator* collator, UCollationStrength strength);
  void (*collator_attribute)(UCollator* collator, UColAttribute attribute, UColAttributeValue value,
                             UErrorCode* status);
  UCollationResult (*collator_compare)(const UCollator* collator, const UChar* source, int32_t source_length,
                                       const UChar* target, int32_t target_length);
  // 10-12: uplrules_close, uplrules_open (cardinal rules), uplrules_select.
  void (*plural_rules_close)(UPluralRules* rules);
  UPluralRules* (*plural_rules_open)(const char* locale, UErrorCode* status);
  int32_t (*plural_category)(const UPluralRules* rules, double number, UChar* keyword, int32_t capacity,
                             UErrorCode* status);

  // The process-wide table (the test override when one is installed).
  static const entry_points& get() noexcept;
};

namespace hidden {

// Test hook: makes get() return `table` (null: the real table again).
void set_entry_points_for_test(const entry_points* table) noexcept;

}  // namespace hidden
}  // namespace orv::icu
