// PreferenceKeys_ValueText.h: the text form of every value type a
// preference key can hold. Values travel as text everywhere (the settings
// document, provisioning, the SDK interface); `ValueText<T>` gives, for one
// type T, the type's name, the write rule (value to text) and the read rule
// (text to value).
//
// The read rules take outside input (provisioned and stored texts): a text
// that is not a value of the type reads as the type's zero value (false, 0,
// the empty text, path, tree, byte array or map, Off, {0, 0}, "disabled"),
// and nothing throws. Integers read the whole text, an optional sign and
// decimal digits, and a number outside the type's range reads 0 like any
// other text that is no number of the type. Floating-point numbers print
// with "%f" and read by strtod's rule in the "C" locale, whatever the
// process locale. Map texts are read in time linear in their length.
// Thread: pure functions.
// Errors: the write rule of a QuickdialMode without a name throws
//   `orv::StringEnum::InvalidStringEnumValueException`; otherwise only
//   allocation failures.
#pragma once

#include "PreferenceKeys_Data.h"
#include "Softphone_KeyValueTypes.h"
#include "orv_array.h"
#include "orv_path.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace PreferenceKeys {

template <class T>
struct ValueText;

#define PREFERENCE_KEYS_VALUE_TEXT(Type, name)             \
  template <>                                              \
  struct ValueText<Type> {                                 \
    static constexpr orv::string_const_ref typeName = name; \
    static orv::string write(const Type& value);           \
    static Type read(orv::string_const_ref text);          \
  }

// "on" / "off"; reads true for "on" in any letter case and for "1".
PREFERENCE_KEYS_VALUE_TEXT(bool, "bool");
PREFERENCE_KEYS_VALUE_TEXT(unsigned short, "ushort");
PREFERENCE_KEYS_VALUE_TEXT(int, "int");
PREFERENCE_KEYS_VALUE_TEXT(unsigned int, "uint");
PREFERENCE_KEYS_VALUE_TEXT(float, "float");
PREFERENCE_KEYS_VALUE_TEXT(double, "double");
PREFERENCE_KEYS_VALUE_TEXT(orv::string, "string");
// The native text of the path (UTF-8); "/" and "\" both separate on reading.
PREFERENCE_KEYS_VALUE_TEXT(orv::filesystem2::path, "path");
// The compact XML text; a text that does not parse reads as an empty tree.
PREFERENCE_KEYS_VALUE_TEXT(orv::xml::tree, "xml");
// Standard base64 with padding (RFC 4648 section 4); a text that does not
// decode whole reads as no bytes.
PREFERENCE_KEYS_VALUE_TEXT(orv::array<unsigned char>, "blob");
// Every pair in map order as name "=" value ";", both percent-encoded
// (ASCII letters, digits and "-_.!~*'():@" stay). Read: pieces between ";",
// trimmed, empty ones skipped; a piece is split at its first "=" (pieces
// without one are skipped), name and value trimmed and percent-decoded ("+"
// stays); a later pair replaces the value of an earlier pair of that name.
PREFERENCE_KEYS_VALUE_TEXT(orv::small_string_map, "small_string_map");
// "auto", "push", "keepAwake", "off", "localPush"; any other value writes
// "off" and any other text reads Off.
PREFERENCE_KEYS_VALUE_TEXT(Softphone::IncomingCallsMode, "IncomingCallsMode");
// Two decimal digits: the tens 1, 2, 3 for the first part's values 0, 1, 2
// (nothing for any other), the units likewise for the second part ({0, 0}
// is "11"). Only "11" to "33" with digits 1 to 3 read back; any other text
// reads {0, 0}.
PREFERENCE_KEYS_VALUE_TEXT(Softphone::RingerSetting, "RingerSetting");
PREFERENCE_KEYS_VALUE_TEXT(Softphone::DialAction::Id, "DialActionId");
// The value's name; read ignoring ASCII case, "disabled" for any other text.
PREFERENCE_KEYS_VALUE_TEXT(Data::QuickdialMode, "StringEnum<QuickdialMode>");
// The whole text as typed; read by Softphone::Provisioning::Code's rule.
PREFERENCE_KEYS_VALUE_TEXT(Softphone::Provisioning::Code, "ProvisioningCode");

#undef PREFERENCE_KEYS_VALUE_TEXT

}  // namespace PreferenceKeys
