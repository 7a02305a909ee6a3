// The user's locale and language on Linux, in place of the system's name of
// the user's default locale: the POSIX environment's message locale,
// canonicalised by ICU.
#include <cstdlib>

#include <unicode/uloc.h>

#include "Softphone_Locale.h"
#include "linux/Softphone_LocaleEnvironment.h"
#include "orv_array_ref.h"

namespace Softphone {
namespace Platform {
namespace {

bool isSet(const char* value) {
  return value != nullptr && value[0] != '\0';
}

}  // namespace

LocaleNames localeNamesOf(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* chosen = isSet(lcAll) ? lcAll : (isSet(lcMessages) ? lcMessages : lang);
  if (!isSet(chosen)) return {};
  // language[_territory][.codeset][@modifier] (POSIX.1-2017 section 8.2):
  // the codeset and modifier say nothing about the language.
  orv::string_const_ref name(chosen);
  for (orv::i32 at = 0; at < name.size(); ++at) {
    if (name[at] == '.' || name[at] == '@') {
      name = name.sub(0, at);
      break;
    }
  }
  if (name.empty() || name == "C" || name == "POSIX") return {};

  const orv::string terminated(name);
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_canonicalize(terminated.c_str(), canonical, sizeof canonical, &status);
  char base[ULOC_FULLNAME_CAPACITY] = {};
  if (U_SUCCESS(status)) uloc_getBaseName(canonical, base, sizeof base, &status);
  char language[ULOC_LANG_CAPACITY] = {};
  if (U_SUCCESS(status)) uloc_getLanguage(base, language, sizeof language, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || language[0] == '\0') return {};
  char tag[ULOC_FULLNAME_CAPACITY] = {};
  uloc_toLanguageTag(base, tag, sizeof tag, /*strict=*/1, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
  return LocaleNames{orv::string(tag), orv::string(base)};
}

}  // namespace Platform

namespace {

Platform::LocaleNames environmentNames() {
  return Platform::localeNamesOf(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace

orv::string getLocaleName() {
  return environmentNames().locale;
}

orv::string getLanguageName() {
  return environmentNames().language;
}

}  // namespace Softphone
