#include "PreferenceKeys_Container.h"

#include <utility>

namespace PreferenceKeys {

BasicKey* ContainerBase::findKey(orv::string_const_ref name) {
  BasicKey** found = m_keys.find(name);
  return found != nullptr ? *found : nullptr;
}

void ContainerBase::addKey(BasicKey& key) {
  m_keys[key.getName()] = &key;
}

void ContainerBase::clearAllChanged() {
  for (auto& entry : m_keys) entry.value->clearChanged();
}

void ContainerBase::forEachKey(orv::callback<void(const BasicKey&)> visit) {
  const orv::callback<void(const BasicKey&)> taken(std::move(visit));
  // By name, not by position: the callback may register keys, which moves
  // the entries.
  orv::string current;
  for (orv::i32 at = 0; at < m_keys.size();) {
    current = m_keys.at_index(at).key;
    taken(*m_keys.at_index(at).value);
    at = m_keys.lower_bound(current);
    if (at < m_keys.size() && m_keys.at_index(at).key.ref() == current.ref()) ++at;
  }
}

}  // namespace PreferenceKeys
