#include "Softphone_TranslationConstants.h"

namespace Softphone::TranslationConstants {

const orv::array_map<orv::i32, orv::string>& pluralCategories() {
  // Never destroyed: translations may still be named while statics go at
  // exit.
  static const auto* const categories = new orv::array_map<orv::i32, orv::string>{
      {0, "zero"}, {1, "one"}, {2, "two"}, {3, "few"}, {4, "many"}, {5, "other"}, {6, "singular"},
  };
  return *categories;
}

}  // namespace Softphone::TranslationConstants
