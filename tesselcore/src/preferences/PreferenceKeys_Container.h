// PreferenceKeys_Container.h: the base of the key rings that are also the
// keys' storage and observer (the settings document, the persistent
// storage service). `ContainerBase` keeps the registered keys by name and
// walks them in name order (bytes compared, a shorter name first on a
// common prefix); registering a second key under a name replaces the
// first, so findKey() answers the key constructed last. Storage and
// observation are left to the concrete container.
// Owns: nothing of the keys: it holds pointers, and keys are destroyed
//   before their ring.
// Thread: loop-bound.
// Errors: registration may throw on allocation failure (the key then adds
//   its "creating key" note).
#pragma once

#include "PreferenceKeys_Key.h"
#include "orv_array_map.h"
#include "orv_string.h"

namespace PreferenceKeys {

class ContainerBase : public KeyRing, public KeyStorage, public KeyObserver {
 public:
  BasicKey* findKey(orv::string_const_ref name) override;
  void addKey(BasicKey& key) override;
  // clearChanged() of every key, in name order.
  void clearAllChanged() override;
  // Every key in name order. A key registered during the walk is visited
  // when its name sorts after the current one.
  void forEachKey(orv::callback<void(const BasicKey&)> visit) override;
  KeyStorage& keyStorage() override { return *this; }
  KeyObserver& keyObserver() override { return *this; }

 private:
  orv::array_map<orv::string, BasicKey*> m_keys;
};

class Container : public ContainerBase {
 public:
  // Whether the values have been loaded; true unless the container says
  // otherwise.
  virtual bool isLoaded() const { return true; }
};

}  // namespace PreferenceKeys
