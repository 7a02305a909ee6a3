// Softphone_TranslationConstants.h: the names the translations share with
// the texts that feed them: the plural categories and the keys under which
// a text's default (English) wording and a wording that overrides every
// language are stored.
// The texts are compile-time constants and the category table is built on
// first use, so none of them can be read before it exists, not even by
// another constant's initialiser.
// Thread: thread-safe (immutable; the table's first use is synchronised).
// Errors: building the table throws only on allocation failure.
#pragma once

#include "orv_array_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Softphone::TranslationConstants {

// The key of a text's default wording, and its language.
inline constexpr orv::string_const_ref defaultKey = "_default";
inline constexpr orv::string_const_ref defaultLanguage = "en";
// The key of a text given without a language, which overrides every one.
inline constexpr orv::string_const_ref defaultOverrideKey = "_default_override";

// Plural category numbers and their names: 0 "zero", 1 "one", 2 "two",
// 3 "few", 4 "many", 5 "other", 6 "singular". Other numbers have none.
const orv::array_map<orv::i32, orv::string>& pluralCategories();

}  // namespace Softphone::TranslationConstants
