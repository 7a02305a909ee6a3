#include "PreferenceKeys_Validators.h"

#include <utility>

namespace PreferenceKeys {

template <class C>
SetValidator<C>::SetValidator(std::initializer_list<orv::string_const_ref> texts) {
  m_texts.reserve(static_cast<orv::i32>(texts.size()));
  for (const orv::string_const_ref text : texts) {
    const orv::i32 at = lowerBound(text);
    if (at < m_texts.size() && C::is_equal(m_texts[at], text)) continue;
    m_texts.insert(at, orv::string(text));
  }
}

template <class C>
orv::i32 SetValidator<C>::lowerBound(orv::string_const_ref text) const noexcept {
  orv::i32 first = 0;
  orv::i32 count = m_texts.size();
  while (count > 0) {
    const orv::i32 half = count / 2;
    if (C::compare(m_texts[first + half], text) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

template <class C>
bool SetValidator<C>::isValid(orv::string_const_ref text) const {
  const orv::i32 at = lowerBound(text);
  return at < m_texts.size() && C::is_equal(m_texts[at], text);
}

template class SetValidator<orv::default_compare_functor>;

CollectionValidator::CollectionValidator(bool allowEmpty, orv::auto_ptr<KeyValidator> itemValidator)
    : m_allowEmpty(allowEmpty), m_itemValidator(std::move(itemValidator)) {}

bool CollectionValidator::isValid(orv::string_const_ref text) const {
  if (text.empty()) return m_allowEmpty;
  // Every item between commas, the empty ones included.
  orv::i32 start = 0;
  for (orv::i32 at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ',') continue;
    if (!m_itemValidator->isValid(orv::trim(text.sub(start, at - start)))) return false;
    start = at + 1;
  }
  return true;
}

orv::auto_ptr<KeyValidator> makeStringEnumValidator() {
  return orv::make_auto<StringEnumValidator<Data::QuickdialMode>>();
}

orv::auto_ptr<KeyValidator> makeCollectionValidator(bool allowEmpty, orv::auto_ptr<KeyValidator> itemValidator) {
  return orv::make_auto<CollectionValidator>(allowEmpty, std::move(itemValidator));
}

}  // namespace PreferenceKeys
