#include "PreferenceKeys_ValueText.h"

#include <climits>

#include "PreferenceKeys_TextIndex.h"
#include "orv_ascii.h"
#include "orv_base64.h"
#include "orv_convert.h"
#include "orv_uri.h"
#include "orv_xml_writer.h"

namespace PreferenceKeys {
namespace {

using orv::string_const_ref;

orv::string decimal(long long value) {
  orv::hidden::decimal_buffer digits;
  digits.append(value);
  return orv::string(digits.ref());
}

// The whole text as a decimal number within [minimum, maximum], else 0.
orv::i64 readSigned(string_const_ref text, orv::i64 minimum, orv::i64 maximum) noexcept {
  orv::i64 value = 0;
  string_const_ref rest;
  return orv::parse_int(value, minimum, maximum, text, &rest) && rest.empty() ? value : 0;
}

orv::u64 readUnsigned(string_const_ref text, orv::u64 maximum) noexcept {
  orv::u64 value = 0;
  string_const_ref rest;
  return orv::parse_uint(value, 0, maximum, text, &rest) && rest.empty() ? value : 0;
}

orv::string printFixed(double value) {
  orv::hidden::number_buffer printed;
  orv::hidden::format_double(printed, value);
  return orv::string(printed.ref());
}

// strtod's longest leading number, 0 when the text starts with none.
double readLeadingNumber(string_const_ref text) {
  orv::double_read number;
  return orv::parse_double(number, text) > 0 ? number.value : 0.0;
}

// The index of the first `c` in the text, or orv::not_found.
orv::i32 indexOf(string_const_ref text, char c) noexcept {
  for (orv::i32 i = 0; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return orv::not_found;
}

orv::string upperCased(string_const_ref text) {
  orv::string upper(text);
  for (orv::i32 i = 0; i < upper.size(); ++i) upper[i] = orv::ascii::to_upper(upper[i]);
  return upper;
}

struct ModeName {
  Softphone::IncomingCallsMode mode;
  string_const_ref name;
};

constexpr ModeName kIncomingCallsModes[] = {
    {Softphone::IncomingCallsMode::Auto, "auto"},         {Softphone::IncomingCallsMode::Push, "push"},
    {Softphone::IncomingCallsMode::KeepAwake, "keepAwake"}, {Softphone::IncomingCallsMode::Off, "off"},
    {Softphone::IncomingCallsMode::LocalPush, "localPush"},
};

// The digit of a ringer part: 1, 2, 3 for the values 0, 1, 2; 0 otherwise.
orv::i32 ringerDigit(orv::i32 part) noexcept {
  return part >= 0 && part <= 2 ? part + 1 : 0;
}

}  // namespace

orv::string ValueText<bool>::write(const bool& value) {
  return orv::string(value ? "on" : "off");
}
bool ValueText<bool>::read(string_const_ref text) {
  return orv::string::equals_nocase(text, "on") || text == "1";
}

orv::string ValueText<unsigned short>::write(const unsigned short& value) {
  return decimal(value);
}
unsigned short ValueText<unsigned short>::read(string_const_ref text) {
  return static_cast<unsigned short>(readUnsigned(text, USHRT_MAX));
}

orv::string ValueText<int>::write(const int& value) {
  return decimal(value);
}
int ValueText<int>::read(string_const_ref text) {
  return static_cast<int>(readSigned(text, INT_MIN, INT_MAX));
}

orv::string ValueText<unsigned int>::write(const unsigned int& value) {
  return decimal(value);
}
unsigned int ValueText<unsigned int>::read(string_const_ref text) {
  return static_cast<unsigned int>(readUnsigned(text, UINT_MAX));
}

orv::string ValueText<float>::write(const float& value) {
  return printFixed(value);
}
float ValueText<float>::read(string_const_ref text) {
  return static_cast<float>(readLeadingNumber(text));
}

orv::string ValueText<double>::write(const double& value) {
  return printFixed(value);
}
double ValueText<double>::read(string_const_ref text) {
  return readLeadingNumber(text);
}

orv::string ValueText<orv::string>::write(const orv::string& value) {
  return value;
}
orv::string ValueText<orv::string>::read(string_const_ref text) {
  return orv::string(text);
}

orv::string ValueText<orv::filesystem2::path>::write(const orv::filesystem2::path& value) {
  orv::string text;
  value.format(text, static_cast<orv::u32>(value.components().size()));
  return text;
}
orv::filesystem2::path ValueText<orv::filesystem2::path>::read(string_const_ref text) {
  orv::filesystem2::path value;
  (void)orv::filesystem2::path::parse(value, orv::wstring::from_utf8(text));
  return value;
}

orv::string ValueText<orv::xml::tree>::write(const orv::xml::tree& value) {
  return orv::xml::to_string(value);
}
orv::xml::tree ValueText<orv::xml::tree>::read(string_const_ref text) {
  orv::xml::tree value;
  if (!orv::xml::parse(value, text)) return orv::xml::tree();
  return value;
}

orv::string ValueText<orv::array<unsigned char>>::write(const orv::array<unsigned char>& value) {
  orv::string text;
  return orv::base64::encode_append(text, value.ref());
}
orv::array<unsigned char> ValueText<orv::array<unsigned char>>::read(string_const_ref text) {
  orv::array<unsigned char> bytes;
  if (orv::base64::decode_append(bytes, text) != text.size()) bytes.clear();
  return bytes;
}

orv::string ValueText<orv::small_string_map>::write(const orv::small_string_map& value) {
  const orv::uri::encode_options unreserved = orv::uri::default_unreserved();
  orv::string text;
  for (orv::i32 i = 0; i < value.size(); ++i) {
    const orv::small_string_map::entry& pair = value.pair(i);
    orv::uri::encode_append(text, pair.key, unreserved).append("=");
    orv::uri::encode_append(text, pair.value, unreserved).append(";");
  }
  return text;
}
orv::small_string_map ValueText<orv::small_string_map>::read(string_const_ref text) {
  const orv::uri::encode_options unreserved = orv::uri::default_unreserved();
  // Decoded names are kept until the map holds them; the index points into
  // the map's own keys, whose texts stay put while the map grows.
  orv::small_string_map map;
  TextIndex names;
  orv::string_tokenizer pieces(text);
  string_const_ref piece;
  while (pieces.next(piece, ";")) {
    piece = orv::trim(piece);
    const orv::i32 equals = indexOf(piece, '=');
    if (equals == orv::not_found) continue;
    orv::string name;
    orv::string value;
    orv::uri::decode_append(name, orv::trim(piece.sub(0, equals)), unreserved);
    orv::uri::decode_append(value, orv::trim(piece.sub(equals + 1)), unreserved);
    const orv::i32 earlier = names.find(name);
    if (earlier >= 0) {
      map.pair(earlier).value = orv::stable_string::unpooled(value);
      continue;
    }
    orv::small_string_map::entry& added =
        map.append(orv::stable_string::unpooled(name), orv::stable_string::unpooled(value));
    (void)names.findOrInsert(added.key, map.size() - 1);
  }
  return map;
}

orv::string ValueText<Softphone::IncomingCallsMode>::write(const Softphone::IncomingCallsMode& value) {
  for (const ModeName& known : kIncomingCallsModes) {
    if (known.mode == value) return orv::string(known.name);
  }
  return orv::string("off");
}
Softphone::IncomingCallsMode ValueText<Softphone::IncomingCallsMode>::read(string_const_ref text) {
  for (const ModeName& known : kIncomingCallsModes) {
    if (known.name == text) return known.mode;
  }
  return Softphone::IncomingCallsMode::Off;
}

orv::string ValueText<Softphone::RingerSetting>::write(const Softphone::RingerSetting& value) {
  return decimal(ringerDigit(value.first) * 10 + ringerDigit(value.second));
}
Softphone::RingerSetting ValueText<Softphone::RingerSetting>::read(string_const_ref text) {
  if (text.size() != 2) return {};
  const orv::i32 first = text[0] - '1';
  const orv::i32 second = text[1] - '1';
  if (first < 0 || first > 2 || second < 0 || second > 2) return {};
  return Softphone::RingerSetting{first, second};
}

orv::string ValueText<Softphone::DialAction::Id>::write(const Softphone::DialAction::Id& value) {
  return value.text;
}
Softphone::DialAction::Id ValueText<Softphone::DialAction::Id>::read(string_const_ref text) {
  return Softphone::DialAction::Id{orv::string(text)};
}

orv::string ValueText<Data::QuickdialMode>::write(const Data::QuickdialMode& value) {
  return orv::string(value.toString());
}
Data::QuickdialMode ValueText<Data::QuickdialMode>::read(string_const_ref text) {
  const orv::optional<Data::QuickdialMode> mode = Data::QuickdialMode::fromString(text);
  return mode.has_value() ? *mode : Data::QuickdialMode();
}

orv::string ValueText<Softphone::Provisioning::Code>::write(const Softphone::Provisioning::Code& value) {
  return value.text;
}
Softphone::Provisioning::Code ValueText<Softphone::Provisioning::Code>::read(string_const_ref text) {
  Softphone::Provisioning::Code value;
  value.text = text;
  const orv::i32 question = indexOf(text, '?');
  const string_const_ref code = text.sub(0, question);
  if (question != orv::not_found) value.query = text.sub(question + 1);
  const orv::i32 asterisk = indexOf(code, '*');
  value.hasAsterisk = asterisk != orv::not_found;
  value.code = upperCased(code);
  value.shortCode = upperCased(code.sub(0, asterisk));
  return value;
}

}  // namespace PreferenceKeys
