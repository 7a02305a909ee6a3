// Softphone_KeyValueTypes.h: the value types that preference keys carry
// besides numbers, texts, paths, trees, bytes and maps, each owned by the
// area that reads it: the incoming-calls mode of the SDK context, the ringer
// setting of the voice unit, the identifier of a dial action and a
// provisioning code. Their text forms (the read and write rules of keys)
// are in PreferenceKeys_ValueText.h.
// Thread: plain values.
// Errors: none.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace Softphone {

// How the application learns of incoming calls. A value outside 0..4 is
// possible (keys hold what they are given) and reads as Off.
enum class IncomingCallsMode : orv::i32 {
  Auto = 0,
  Push = 1,
  KeepAwake = 2,
  Off = 3,
  LocalPush = 4,
};

// The ringer override: two parts of three values (0, 1, 2) each; {0, 0} is
// the default.
struct RingerSetting {
  orv::i32 first = 0;
  orv::i32 second = 0;

  friend bool operator==(const RingerSetting&, const RingerSetting&) = default;
};

namespace DialAction {

// The identifier of a dial action ("voiceCall", "text", ...).
struct Id {
  orv::string text;

  friend bool operator==(const Id& a, const Id& b) noexcept { return a.text.ref() == b.text.ref(); }
};

}  // namespace DialAction

namespace Provisioning {

// A provisioning code as the user typed it: the code, then optionally "?"
// and a query. A code holding "*" names its provider by the part before the
// first "*" (the short code). Code and short code are upper-cased (ASCII).
struct Code {
  orv::string text;       // the whole text, as given
  orv::string code;       // before the first "?" (the whole text without one)
  orv::string query;      // after the first "?"; empty without one
  orv::string shortCode;  // before the first "*" of the code; the code without one
  bool hasAsterisk = false;
};

}  // namespace Provisioning
}  // namespace Softphone
