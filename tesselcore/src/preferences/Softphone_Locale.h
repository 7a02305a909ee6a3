// Softphone_Locale.h: the user's locale and language as the platform names
// them, which pick the localized variant of a text (Softphone_LocalizableText.h).
// - getLocaleName(): the locale as a BCP 47 tag ("zh-TW", "zh-Hant-TW");
// - getLanguageName(): the language as a POSIX locale name ("zh_TW").
// Both are the empty text when the platform names no language (a "C" or
// "POSIX" environment). They are asked anew at every call, so a change of
// the user's settings shows at the next text read.
// Implemented by the platform layer (linux/Softphone_Locale.cpp: the
// environment's LC_ALL, LC_MESSAGES or LANG, canonicalised by ICU).
// Thread: thread-safe as far as the platform's environment is (on Linux:
//   nothing may change the environment meanwhile).
// Errors: none; a name ICU cannot make sense of gives the empty text.
#pragma once

#include "orv_string.h"

namespace Softphone {

orv::string getLocaleName();
orv::string getLanguageName();

}  // namespace Softphone
