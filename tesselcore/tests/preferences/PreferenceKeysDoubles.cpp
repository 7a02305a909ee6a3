#include "PreferenceKeysDoubles.h"

#include "orv_check.h"

namespace PreferenceKeys::Testing {
namespace {

std::string text(orv::string_const_ref view) {
  return std::string(view.data(), static_cast<std::size_t>(view.size()));
}

void failWhen(bool failing) {
  if (failing) orv::throw_general_exception("store failed", ORV_HERE);
}

}  // namespace

orv::stable_string MemoryContainer::readValue(orv::string_const_ref name) {
  failWhen(failure == Failure::readValue);
  const orv::stable_string* found = m_values.find(name);
  return found != nullptr ? *found : orv::stable_string();
}

void MemoryContainer::writeValue(orv::string_const_ref name, orv::stable_string value) {
  failWhen(failure == Failure::writeValue);
  trace.push_back("write " + text(name) + "=" + text(value));
  m_values.set(name, std::move(value));
}

void MemoryContainer::keyChanged(const BasicKey& key) {
  failWhen(failure == Failure::keyChanged);
  trace.push_back("changed " + text(key.getName()));
}

void MemoryContainer::addKey(BasicKey& key) {
  failWhen(failure == Failure::addKey);
  Container::addKey(key);
}

std::string MemoryContainer::stored(orv::string_const_ref name) const {
  const orv::stable_string* found = m_values.find(name);
  return found != nullptr ? text(*found) : std::string();
}

void MemoryContainer::store(orv::string_const_ref name, orv::string_const_ref value) {
  m_values.set(name, orv::stable_string(value));
}

}  // namespace PreferenceKeys::Testing
