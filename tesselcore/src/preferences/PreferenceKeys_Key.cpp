#include "PreferenceKeys_Key.h"

#include "orv_exception.h"

namespace PreferenceKeys {
namespace {

// Adds "<what> <key name>" to an exception passing through a key.
void addKeyNote(orv::exception& raised, const orv::location& at, orv::string_const_ref what,
                orv::string_const_ref name) noexcept {
  try {
    orv::string text(what);
    text.append(" ").append(name);
    raised.add_note(at, text);
  } catch (...) {
    // A note that cannot be made is left out; the exception still passes.
  }
}

}  // namespace

void KeyObserver::keyChanged(const BasicKey&) {}

BasicKey::BasicKey(orv::string_const_ref typeName, orv::string_const_ref name, orv::stable_string defaultText,
                   bool readOnly)
    : m_typeName(typeName), m_name(name), m_defaultText(std::move(defaultText)), m_readOnly(readOnly) {}

BasicKey::~BasicKey() = default;

bool BasicKey::validate(orv::string_const_ref) const {
  return true;
}

void BasicKey::setDefaultText(orv::string_const_ref text) {
  m_defaultText = text;
}

void BasicKey::clearChanged() {
  m_changed = false;
}

void BasicKey::markChanged() {}

bool BasicKey::isOn() const {
  return ValueText<bool>::read(getText());
}

KeyOverRing::KeyOverRing(KeyRing& ring, orv::string_const_ref typeName, orv::string_const_ref name,
                         orv::stable_string defaultText, bool readOnly)
    : BasicKey(typeName, name, std::move(defaultText), readOnly), m_ring(ring) {
  try {
    m_ring.addKey(*this);
  } catch (orv::exception& raised) {
    addKeyNote(raised, ORV_HERE, "creating key", m_name);
    throw;
  }
}

orv::stable_string KeyOverRing::getText() const {
  return m_defaultText;
}

void KeyOverRing::setText(orv::string_const_ref) {}

void KeyOverRing::setDefaultText(orv::string_const_ref text) {
  if (m_defaultText.ref() == text) return;
  m_defaultText = text;
  markChanged();
}

void KeyOverRing::markChanged() {
  m_changed = true;
  try {
    m_ring.keyObserver().keyChanged(*this);
  } catch (orv::exception& raised) {
    addKeyNote(raised, ORV_HERE, "setting value of key", m_name);
    throw;
  }
}

bool KeyOverRing::validateWith(const KeyValidator* validator, orv::string_const_ref text) const {
  if (validator == nullptr) return true;
  try {
    return validator->isValid(text);
  } catch (orv::exception& raised) {
    addKeyNote(raised, ORV_HERE, "validating new value of key", m_name);
    throw;
  }
}

orv::stable_string KeyOverRing::readStoredText() const {
  try {
    return m_ring.keyStorage().readValue(m_name);
  } catch (orv::exception& raised) {
    addKeyNote(raised, ORV_HERE, "getting value of key", m_name);
    throw;
  }
}

void KeyOverRing::writeStoredText(const KeyValidator* validator, orv::string_const_ref text) {
  if (!validateWith(validator, text)) return;
  if (readStoredText().ref() == text) return;
  try {
    m_ring.keyStorage().writeValue(m_name, orv::stable_string(text));
  } catch (orv::exception& raised) {
    addKeyNote(raised, ORV_HERE, "setting value of key", m_name);
    throw;
  }
  markChanged();
}

void KeyOverRing::setWritableDefaultText(const KeyValidator* validator, orv::string_const_ref text) {
  if (!validateWith(validator, text)) return;
  m_defaultText = text;
}

}  // namespace PreferenceKeys
