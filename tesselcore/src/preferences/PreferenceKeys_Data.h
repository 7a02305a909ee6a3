// PreferenceKeys_Data.h: the string enumerations that preference keys carry
// by name. Today one: `PreferenceKeys::Data::QuickdialMode`, whether and how
// the user may edit the quick-dial list.
// The table of values and names is a constant; lookups by name ignore ASCII
// letter case.
// Thread: plain values; the table is immutable.
// Errors: toString() of a value without a name throws
//   `orv::StringEnum::InvalidStringEnumValueException`.
#pragma once

#include "orv_optional.h"
#include "orv_string.h"
#include "orv_types.h"

namespace PreferenceKeys::Data {

class QuickdialMode final : public orv::StringEnum::IStringEnum {
 public:
  enum Value : orv::u32 {
    disabled = 0,
    readOnly = 1,
    blfReadOnly = 2,
    editable = 3,
  };

  constexpr QuickdialMode() noexcept = default;
  constexpr QuickdialMode(Value value) noexcept : m_value(value) {}  // NOLINT: implicit by design
  // Any number, also one without a name (toString() then throws).
  constexpr explicit QuickdialMode(orv::u32 value) noexcept : m_value(value) {}

  // The name of the value ("readOnly").
  orv::string_const_ref toString() const override;
  orv::u32 value() const override { return m_value; }
  // "QuickdialMode".
  orv::string_const_ref enumName() const override;
  // Whether the value has a name.
  bool isValid() const override;

  // The value whose name equals `text` when both are lower-cased (ASCII);
  // none for any other text.
  static orv::optional<QuickdialMode> fromString(orv::string_const_ref text);

  friend bool operator==(const QuickdialMode& a, const QuickdialMode& b) noexcept { return a.m_value == b.m_value; }

 private:
  orv::u32 m_value = disabled;
};

}  // namespace PreferenceKeys::Data
