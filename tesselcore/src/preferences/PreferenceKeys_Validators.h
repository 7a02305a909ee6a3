// PreferenceKeys_Validators.h: the validators a key set attaches to keys
// whose values come from a closed vocabulary.
// - `SetValidator`: one of a set of words, compared byte for byte (letter
//   case counts);
// - `StringEnumValidator<E>`: a name of the string enum E, in any ASCII
//   letter case;
// - `CollectionValidator`: a list separated by ",", each item trimmed of
//   white space and accepted by the item validator; an empty item is
//   judged like any other, and the empty text is accepted only when
//   allowed.
// Validators are immutable once built and never raise errors of their own.
// Thread: isValid() is reentrant.
// Errors: building throws "Out of memory" (`orv::out_of_memory_exception`)
//   when an allocation fails.
#pragma once

#include <initializer_list>

#include "PreferenceKeys_Data.h"
#include "PreferenceKeys_Key.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_string.h"

namespace PreferenceKeys {

// The allowed texts kept sorted by C (bytes, a shorter text first on a
// common prefix), without duplicates.
template <class C>
class SetValidator final : public KeyValidator {
 public:
  explicit SetValidator(std::initializer_list<orv::string_const_ref> texts);
  bool isValid(orv::string_const_ref text) const override;

  orv::array_const_ref<orv::string> texts() const noexcept { return m_texts.ref(); }

 private:
  // The index of the first text not less than `text`.
  orv::i32 lowerBound(orv::string_const_ref text) const noexcept;

  orv::array<orv::string> m_texts;
};

extern template class SetValidator<orv::default_compare_functor>;

template <class E, class = void>
class StringEnumValidator final : public KeyValidator {
 public:
  bool isValid(orv::string_const_ref text) const override { return E::fromString(text).has_value(); }
};

class CollectionValidator final : public KeyValidator {
 public:
  CollectionValidator(bool allowEmpty, orv::auto_ptr<KeyValidator> itemValidator);
  bool isValid(orv::string_const_ref text) const override;

 private:
  bool m_allowEmpty;
  orv::auto_ptr<KeyValidator> m_itemValidator;
};

// A set validator over two to seven texts.
template <class... Texts>
requires(sizeof...(Texts) >= 2 && sizeof...(Texts) <= 7)
orv::auto_ptr<KeyValidator> makeSetValidator(const Texts&... texts) {
  return orv::make_auto<SetValidator<orv::default_compare_functor>>(
      std::initializer_list<orv::string_const_ref>{orv::string_const_ref(texts)...});
}

orv::auto_ptr<KeyValidator> makeStringEnumValidator();
orv::auto_ptr<KeyValidator> makeCollectionValidator(bool allowEmpty, orv::auto_ptr<KeyValidator> itemValidator);

}  // namespace PreferenceKeys
