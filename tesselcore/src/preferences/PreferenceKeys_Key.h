// PreferenceKeys_Key.h: preference keys, the named and typed settings of
// the SDK and the application, and the interfaces of the key ring they
// live in.
//
// A key never holds its value. It is registered with a key ring, which
// finds keys by name, stores their values as text (`KeyStorage`) and is
// told when a key changed (`KeyObserver`). A key converts between that text
// and its value type by the fixed rules of PreferenceKeys_ValueText.h.
// - `Key<T>`: writable; its value is the text its ring stores under its
//   name; it may own a validator, and a text the validator rejects is not
//   taken (no error). Writing the text already stored does nothing.
//   A changed text sets the key's changed flag and tells the ring's
//   observer.
// - `ROKey<T>`: read-only; its value is its default text, which only
//   setDefaultText() changes (telling the observer when it differs).
// `GenericBasicROKey<T>` is the typed view both share (get()). The ring
// operations of every key, whatever its type, are those of `KeyOverRing`.
//
// Order of life: the ring exists first; keys are constructed over it and
// register themselves; keys are destroyed before the ring (the ring keeps
// only pointers).
// Thread: loop-bound (the logic thread); keys and rings have no locks, and
//   observers run synchronously inside setText() and setDefaultText().
// Errors: a key lets exceptions of the ring and of its validator pass, with
//   a note naming the key: "creating key %{}" (registration failed),
//   "getting value of key %{}" (reading the storage), "validating new value
//   of key %{}" (the validator threw), "setting value of key %{}" (writing
//   the storage or telling the observer).
#pragma once

#include <utility>

#include "PreferenceKeys_ValueText.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace PreferenceKeys {

class BasicKey;

// Decides whether a text may become a key's value or default. Validators
// reject; they raise no errors of their own.
class KeyValidator {
 public:
  virtual ~KeyValidator() = default;
  virtual bool isValid(orv::string_const_ref text) const = 0;
};

// The texts of keys, stored by key name.
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  // The stored text of a key name; what a name never written reads is the
  // storage's choice.
  virtual orv::stable_string readValue(orv::string_const_ref name) = 0;
  virtual void writeValue(orv::string_const_ref name, orv::stable_string text) = 0;
};

class KeyObserver {
 public:
  virtual ~KeyObserver() = default;
  // A key's value (or a read-only key's default) changed; does nothing by
  // default.
  virtual void keyChanged(const BasicKey& key);
};

// Where keys are registered and found by name.
class KeyRing {
 public:
  virtual ~KeyRing() = default;
  // The key registered last under that name, or null.
  virtual BasicKey* findKey(orv::string_const_ref name) = 0;
  virtual void addKey(BasicKey& key) = 0;
  // clearChanged() of every key.
  virtual void clearAllChanged() = 0;
  // Calls `visit` with every key; the callback is destroyed afterwards.
  virtual void forEachKey(orv::callback<void(const BasicKey&)> visit) = 0;
  // The storage that holds the keys' texts and the observer told of their
  // changes.
  virtual KeyStorage& keyStorage() = 0;
  virtual KeyObserver& keyObserver() = 0;
};

// The polymorphic base of every key.
class BasicKey {
 public:
  BasicKey(const BasicKey&) = delete;
  BasicKey& operator=(const BasicKey&) = delete;
  virtual ~BasicKey();

  // Whether a text is acceptable; every text is in the base.
  virtual bool validate(orv::string_const_ref text) const;
  // The current value as text.
  virtual orv::stable_string getText() const = 0;
  // Stores a new value given as text.
  virtual void setText(orv::string_const_ref text) = 0;
  // Replaces the default text.
  virtual void setDefaultText(orv::string_const_ref text);
  virtual void clearChanged();
  virtual void markChanged();

  orv::string_const_ref getName() const noexcept { return m_name; }
  // The bool read rule over getText(): "on" in any letter case, or "1".
  bool isOn() const;

  orv::string_const_ref typeName() const noexcept { return m_typeName; }
  const orv::stable_string& defaultText() const noexcept { return m_defaultText; }
  bool isChanged() const noexcept { return m_changed; }
  bool isReadOnly() const noexcept { return m_readOnly; }

 protected:
  BasicKey(orv::string_const_ref typeName, orv::string_const_ref name, orv::stable_string defaultText,
           bool readOnly);

  orv::string m_typeName;
  orv::string m_name;
  orv::stable_string m_defaultText;
  bool m_changed = false;
  bool m_readOnly;
};

// A key registered with a ring: the operations every key shares, whatever
// its value type. As it stands it is read-only: getText() answers the
// default text and setText() does nothing. The writable operations are
// here too, for Key<T>, with the key's validator passed in.
class KeyOverRing : public BasicKey {
 public:
  orv::stable_string getText() const override;
  void setText(orv::string_const_ref text) override;
  // A different text becomes the default and markChanged() runs; an equal
  // one does nothing.
  void setDefaultText(orv::string_const_ref text) override;
  // Sets the changed flag, then tells the ring's observer.
  void markChanged() override;

  KeyRing& ring() const noexcept { return m_ring; }

 protected:
  // Registers the key with the ring.
  KeyOverRing(KeyRing& ring, orv::string_const_ref typeName, orv::string_const_ref name,
              orv::stable_string defaultText, bool readOnly);

  // The writable key's operations.
  bool validateWith(const KeyValidator* validator, orv::string_const_ref text) const;
  orv::stable_string readStoredText() const;
  // Refused by the validator: nothing. Equal to the stored text: nothing.
  // Otherwise stored, then markChanged().
  void writeStoredText(const KeyValidator* validator, orv::string_const_ref text);
  // Refused by the validator: nothing; otherwise the new default, with no
  // notice and the stored value untouched.
  void setWritableDefaultText(const KeyValidator* validator, orv::string_const_ref text);

 private:
  KeyRing& m_ring;
};

// The typed view of a key.
template <class T>
class GenericBasicROKey : public KeyOverRing {
 public:
  using value_type = T;

  // The read rule of T over getText().
  T get() const { return ValueText<T>::read(getText()); }

 protected:
  GenericBasicROKey(KeyRing& ring, orv::string_const_ref name, const T& defaultValue, bool readOnly)
      : KeyOverRing(ring, ValueText<T>::typeName, name, orv::stable_string(ValueText<T>::write(defaultValue)),
                    readOnly) {}
};

template <class T>
class GenericBasicKey : public GenericBasicROKey<T> {
 protected:
  using GenericBasicROKey<T>::GenericBasicROKey;
};

// A writable key. The default is not validated.
template <class T>
class Key final : public GenericBasicKey<T> {
 public:
  Key(KeyRing& ring, orv::string_const_ref name, const T& defaultValue,
      orv::auto_ptr<KeyValidator> validator = orv::auto_ptr<KeyValidator>())
      : GenericBasicKey<T>(ring, name, defaultValue, false), m_validator(std::move(validator)) {}

  // The write rule of T, then setText() ("set(-5)" on an int key stores
  // "-5").
  void set(const T& value) { setText(ValueText<T>::write(value)); }

  bool validate(orv::string_const_ref text) const override { return this->validateWith(m_validator.get(), text); }
  orv::stable_string getText() const override { return this->readStoredText(); }
  void setText(orv::string_const_ref text) override { this->writeStoredText(m_validator.get(), text); }
  void setDefaultText(orv::string_const_ref text) override {
    this->setWritableDefaultText(m_validator.get(), text);
  }

 private:
  orv::auto_ptr<KeyValidator> m_validator;
};

// A read-only key: its value is its default text.
template <class T>
class ROKey final : public GenericBasicROKey<T> {
 public:
  ROKey(KeyRing& ring, orv::string_const_ref name, const T& defaultValue)
      : GenericBasicROKey<T>(ring, name, defaultValue, true) {}
};

}  // namespace PreferenceKeys
