#include "Softphone_LocalizableText.h"

#include "Softphone_Locale.h"
#include "Softphone_TranslationConstants.h"

namespace Softphone {
namespace {

constexpr orv::string_const_ref kLang = "lang";

// The part before the first `separator`; the whole text without one.
orv::string_const_ref cutAt(orv::string_const_ref text, char separator) noexcept {
  for (orv::i32 at = 0; at < text.size(); ++at) {
    if (text[at] == separator) return text.sub(0, at);
  }
  return text;
}

const orv::xml::tree* findLanguage(const orv::xml::tree& parent, orv::string_const_ref name,
                                   orv::string_const_ref lang, char separator) {
  if (lang.empty()) return nullptr;
  if (const orv::xml::tree* found = parent.children.find_with_attribute(name, kLang, lang)) return found;
  return parent.children.find_with_attribute(name, kLang, cutAt(lang, separator));
}

}  // namespace

LocalizableText LocalizableText::fromXml(const orv::xml::tree& element, bool defaultLocalizable) {
  const orv::stable_string& flag = element.attributes.get("localizable");
  LocalizableText text;
  text.text = element.data;
  text.context = element.attributes.get("context");
  text.localizable = defaultLocalizable ? !(flag.ref() == "0") : flag.ref() == "1";
  return text;
}

LocalizableText LocalizableText::read(const orv::xml::tree& parent, orv::string_const_ref name,
                                      const LocalizableText& fallback) {
  return readForLanguages(getLocaleName(), getLanguageName(), parent, name, fallback);
}

LocalizableText LocalizableText::readForLanguages(orv::string_const_ref locale, orv::string_const_ref language,
                                                  const orv::xml::tree& parent, orv::string_const_ref name,
                                                  const LocalizableText& fallback) {
  const orv::xml::tree* found = findLanguage(parent, name, locale, '-');
  if (found == nullptr) found = findLanguage(parent, name, language, '_');
  if (found != nullptr) return fromXml(*found, false);
  for (const orv::xml::tree* child : parent.children) {
    if (child->name == name && child->attributes.get(kLang).empty()) return fromXml(*child, true);
  }
  return fallback;
}

orv::array_map<orv::string, orv::string> LocalizableText::readAll(const orv::xml::tree& parent,
                                                                  orv::string_const_ref name) {
  orv::array_map<orv::string, orv::string> texts;
  for (const orv::xml::tree* child : parent.children) {
    if (!(child->name == name)) continue;
    const orv::i32 at = child->attributes.find_index(kLang);
    orv::string_const_ref key = TranslationConstants::defaultOverrideKey;
    if (at < child->attributes.size()) {
      const orv::stable_string& lang = child->attributes.pair(at).value;
      key = lang == TranslationConstants::defaultLanguage ? TranslationConstants::defaultKey : lang.ref();
    }
    texts.set(key, orv::string(child->data.ref()));
  }
  return texts;
}

}  // namespace Softphone
