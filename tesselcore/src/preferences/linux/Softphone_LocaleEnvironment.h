// linux/Softphone_LocaleEnvironment.h: the locale and language names of a
// POSIX environment, as getLocaleName() and getLanguageName() give them,
// from given values of the environment variables (tests pass their own).
// The message language is LC_ALL's value, else LC_MESSAGES's, else LANG's
// (an empty value counts as unset), e.g. "zh_TW.UTF-8". Its codeset and
// modifier are dropped and ICU canonicalises the rest: the language name is
// ICU's base name ("zh_TW"), the locale name its BCP 47 tag ("zh-TW").
// "C", "POSIX" (with any codeset), no value, or a name without a language
// give two empty texts.
// Thread: reentrant.
// Errors: none.
#pragma once

#include "orv_string.h"

namespace Softphone::Platform {

struct LocaleNames {
  orv::string locale;    // BCP 47 tag
  orv::string language;  // POSIX name
};

// Null stands for an unset variable.
LocaleNames localeNamesOf(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace Softphone::Platform
