// Softphone_LocalizableText.h: texts that XML documents carry for display
// (validator messages, display names of dial actions and quick-dial
// entries, tone names, provisioning screens), written in several languages
// as sibling elements of one name that differ by their "lang" attribute:
//   <message>Invalid port</message>
//   <message lang="de">Ungültiger Port</message>
// A `LocalizableText` is the text picked for the user, whether it still has
// to be translated before it is shown (a built-in source text) or is
// already in the language it is shown in, and its translation context.
//
// Picking (readForLanguages): the first element whose "lang" equals the
// locale ("zh-Hant-TW"), then the locale cut before its first "-" ("zh"),
// then the language ("zh_TW"), then the language cut before its first "_"
// ("zh"), then the first element without a "lang" (or with an empty one);
// "lang" values are compared byte for byte. An element found by language
// is not localizable unless it says localizable="1"; the element without a
// language is localizable unless it says localizable="0". None found gives
// the caller's default.
// Thread: reentrant; read() asks the platform for the user's locale and
//   language at every call (Softphone_Locale.h).
// Errors: none; missing elements and attributes count as absent.
#pragma once

#include "orv_array_map.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace Softphone {

struct LocalizableText {
  orv::stable_string text;
  // To be translated before it is shown.
  bool localizable = false;
  // The translation context; empty when none.
  orv::stable_string context;

  // One element: its text, its "context", and localizable per its
  // "localizable" attribute ("1" or "0"; anything else counts as absent,
  // leaving `defaultLocalizable`).
  static LocalizableText fromXml(const orv::xml::tree& element, bool defaultLocalizable);
  // The variant of the children named `name` for the user's locale and
  // language.
  static LocalizableText read(const orv::xml::tree& parent, orv::string_const_ref name,
                              const LocalizableText& fallback);
  static LocalizableText readForLanguages(orv::string_const_ref locale, orv::string_const_ref language,
                                          const orv::xml::tree& parent, orv::string_const_ref name,
                                          const LocalizableText& fallback);
  // Every variant of the children named `name`, in document order, keyed as
  // the translation service takes them: "_default" for lang="en",
  // "_default_override" for a child without "lang", the "lang" value (the
  // empty one too) otherwise; a later child replaces an earlier one of the
  // same key.
  static orv::array_map<orv::string, orv::string> readAll(const orv::xml::tree& parent, orv::string_const_ref name);
};

}  // namespace Softphone
