// PreferenceKeysDoubles.h: a key ring held in memory for the tests of keys
// and of what is built over them. It stores texts by name (a name never
// written reads empty), records every write and every change notice in
// order as text, and can be told to throw from any of its operations (the
// failures a settings file or a platform store gives).
#pragma once

#include <string>
#include <vector>

#include "PreferenceKeys_Container.h"
#include "orv_array_map.h"

namespace PreferenceKeys::Testing {

class MemoryContainer : public Container {
 public:
  // Where the container throws an `orv::general_exception` ("store failed").
  enum class Failure { none, addKey, readValue, writeValue, keyChanged };

  orv::stable_string readValue(orv::string_const_ref name) override;
  void writeValue(orv::string_const_ref name, orv::stable_string text) override;
  void keyChanged(const BasicKey& key) override;
  void addKey(BasicKey& key) override;

  // What a key ring's storage holds under a name ("" when nothing).
  std::string stored(orv::string_const_ref name) const;
  // Writes without a key (a value provisioned behind the keys' back).
  void store(orv::string_const_ref name, orv::string_const_ref text);

  Failure failure = Failure::none;
  // "write name=text" and "changed name" in the order they happened.
  std::vector<std::string> trace;

 private:
  orv::array_map<orv::string, orv::stable_string> m_values;
};

}  // namespace PreferenceKeys::Testing
