#include "PreferenceKeys_Data.h"

#include "orv_check.h"
#include "orv_exception.h"

namespace PreferenceKeys::Data {
namespace {

struct NamedMode {
  orv::u32 value;
  orv::string_const_ref name;
};

// In value order; fromString() takes the first match.
constexpr NamedMode kQuickdialModes[] = {
    {QuickdialMode::disabled, "disabled"},
    {QuickdialMode::readOnly, "readOnly"},
    {QuickdialMode::blfReadOnly, "blfReadOnly"},
    {QuickdialMode::editable, "editable"},
};

const NamedMode* findValue(orv::u32 value) noexcept {
  for (const NamedMode& mode : kQuickdialModes) {
    if (mode.value == value) return &mode;
  }
  return nullptr;
}

}  // namespace

orv::string_const_ref QuickdialMode::toString() const {
  const NamedMode* mode = findValue(m_value);
  if (mode == nullptr) {
    throw orv::exception::set_location(
        orv::StringEnum::InvalidStringEnumValueException("Could not find string value for EnumName"), ORV_HERE);
  }
  return mode->name;
}

orv::string_const_ref QuickdialMode::enumName() const {
  return "QuickdialMode";
}

bool QuickdialMode::isValid() const {
  return findValue(m_value) != nullptr;
}

orv::optional<QuickdialMode> QuickdialMode::fromString(orv::string_const_ref text) {
  for (const NamedMode& mode : kQuickdialModes) {
    if (orv::string::equals_nocase(mode.name, text)) return QuickdialMode(mode.value);
  }
  return {};
}

}  // namespace PreferenceKeys::Data
