// The locale-aware comparison on Linux, in place of CompareStringEx with
// LINGUISTIC_IGNORECASE: ICU's collator for the default locale (taken from
// the environment) at secondary strength, which tells base letters and
// accents apart but not letter case.
#include "orv_str_utils_platform.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "orv_check.h"
#include "orv_format.h"
#include "orv_string.h"

namespace orv {
namespace {

// One collator per thread: ICU collators are not thread-safe. Closed when
// the thread ends.
class thread_collator : noncopyable {
 public:
  ~thread_collator() {
    if (collator_ != nullptr) ucol_close(collator_);
  }

  UCollator* get() {
    if (collator_ != nullptr) return collator_;
    // ICU maps the "C" and "POSIX" environments to en_US_POSIX, whose
    // collation is code-point order; such an environment names no
    // language, so the root (language-neutral) order is used instead.
    const char* locale = uloc_getDefault();
    if (string_const_ref(locale) == "en_US_POSIX") locale = "";
    UErrorCode status = U_ZERO_ERROR;
    UCollator* opened = ucol_open(locale, &status);
    if (U_FAILURE(status)) {
      string text("ucol_open()");
      text.append_format(": %{}", u_errorName(status));
      throw_general_exception(text, ORV_HERE);
    }
    ucol_setStrength(opened, UCOL_SECONDARY);
    collator_ = opened;
    return collator_;
  }

 private:
  UCollator* collator_ = nullptr;
};

thread_local thread_collator t_collator;

i8 to_result(UCollationResult result) {
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

}  // namespace

i8 compare_linguistic_ignore_case(string_const_ref a, string_const_ref b) {
  UCollator* collator = t_collator.get();
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = ucol_strcollUTF8(collator, a.data(), a.size(), b.data(), b.size(), &status);
  if (U_FAILURE(status)) throw_general_exception("ucol_strcollUTF8()", ORV_HERE);
  return to_result(result);
}

i8 compare_linguistic_ignore_case(wstring_const_ref a, wstring_const_ref b) {
  UCollator* collator = t_collator.get();
  return to_result(ucol_strcoll(collator, a.data(), a.size(), b.data(), b.size()));
}

}  // namespace orv
