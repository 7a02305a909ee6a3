// orv_test_json.h: a small JSON reader for the tests that load public test
// vector files (Wycheproof). Numbers keep their text; strings handle the
// escapes those files use. A malformed document fails the current test.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orv::testing_support {

struct json {
  enum class kind { null, boolean, number, string, array, object };

  kind type = kind::null;
  bool boolean = false;
  std::string text;  // the string, or the number as written
  std::vector<json> items;
  std::map<std::string, json> members;

  // The member with this name; a null value when there is none.
  const json& operator[](const std::string& name) const;
  const json& operator[](std::size_t index) const { return items.at(index); }
  long long integer() const { return std::stoll(text); }

  static json parse(const std::string& document);
};

}  // namespace orv::testing_support
