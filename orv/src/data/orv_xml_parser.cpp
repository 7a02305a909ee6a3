#include "orv_xml_parser.h"

#include "orv_ascii.h"
#include "orv_convert.h"
#include "orv_unicode.h"

namespace orv::xml {

// States (the numbers are kept stable; tests and observers rely only on the
// events, but the numbering makes the table below easy to check):
//   0 error (final)                     21 character data
//   1 before the root                   22 character data after an entity
//   2 "<" before the root               23 "<" in character data
//   3 "<!" before the root              24 "<!" in character data
//   4 "<!-" before the root             25 processing instruction
//   5 processing instruction (prolog)   26 declaration
//   6 declaration (prolog)              27 "?" or "--" seen: ">" ends
//   7 "?" or "--" seen (prolog)         28 "<!-"
//   8 comment (prolog)                  29 comment
//   9 "-" in a comment (prolog)         30 "-" in a comment
//  10 start-tag name                    31-36 "<![" then "CDATA["
//  11 "/" of an empty-element tag       37 CDATA section
//  12 "</"                              38 "]" in CDATA
//  13 end-tag name                      39 "]]" in CDATA
//  14 white space after end-tag name    40 root closed (final)
//  15 between attributes                41 "&" seen
//  16 attribute name                    42 entity name
//  17 after an attribute name           43 "&#"
//  18 after "="                         44 decimal reference
//  19 value in single quotes            45 hexadecimal reference
//  20 value in double quotes
// The return stack holds the states to go back to after a nested construct:
// one 21 per open element below the root over the initial 40, and the
// interrupted state while an entity, comment end or instruction end is read.
namespace {

constexpr u32 kError = 0;
constexpr u32 kRootClosed = 40;

inline bool is_entity_name_byte(u8 b) noexcept {
  return ascii::is_alnum(b) || b == '-' || b == '.' || b == ':' || b == '_';
}

// One byte onto a buffer through the string's inline fast path (the parser
// appends byte by byte, so this is its hottest operation).
inline void append_byte(string& buffer, u8 b) {
  const char c = static_cast<char>(b);
  buffer.append(string_const_ref(&c, 1));
}

struct builtin_entity {
  string_literal name;
  string_literal replacement;
};

// "&nbsp;" is a plain space on purpose: the documents that use it mean a
// separator, not U+00A0.
const builtin_entity kBuiltinEntities[] = {
    {"&amp;", "&"}, {"&apos;", "'"}, {"&quot;", "\""},           {"&lt;", "<"},
    {"&gt;", ">"},  {"&nbsp;", " "}, {"&euro;", "\xE2\x82\xAC"},
};

}  // namespace

bool observer::named_entity(string_const_ref, string&) {
  return false;
}

bool observer::character_reference(u32, string&) {
  return false;
}

parser::parser(observer& events) : observer_(&events), state_(1), entity_target_(nullptr) {
  return_stack_.push_back(kRootClosed);
}

parser::~parser() = default;

bool parser::feed(const u8* bytes, i32 count, u32* consumed) {
  i32 i = 0;
  for (; i < count; ++i) {
    if (state_ == kError || state_ == kRootClosed) break;
    if (byte_limit_ != 0 && processed_ >= byte_limit_) {
      state_ = kError;
      break;
    }
    ++processed_;
    step(bytes[i]);
  }
  if (consumed != nullptr) *consumed = static_cast<u32>(i);
  return state_ != kError;
}

void parser::pop() noexcept {
  state_ = return_stack_.back();
  return_stack_.pop_back_n(1);
}

void parser::emit_start() {
  const bool ok = observer_->start_element(name_.ref());
  name_.resize(0);
  refuse_if(!ok);
}

void parser::emit_end_named() {
  pop();
  const bool ok = observer_->end_element_named(name_.ref());
  name_.resize(0);
  refuse_if(!ok);
}

void parser::emit_attribute() {
  state_ = 15;
  const bool ok = observer_->attribute(name_.ref(), value_.ref());
  name_.resize(0);
  value_.resize(0);
  refuse_if(!ok);
}

void parser::start_entity(u32 return_state, string* target) {
  entity_.assign("&");
  return_stack_.push_back(return_state);
  entity_target_ = target;
  state_ = 41;
}

// Delivers the replacement held in the name buffer (state 22), then the
// machine goes on in character data.
void parser::flush_replacement() {
  state_ = 21;
  for (const char c : name_) {
    if (!observer_->character(static_cast<u8>(c))) {
      state_ = kError;
      break;
    }
  }
  name_.resize(0);
}

// An "&" that did not form an entity or reference: its text stays as
// written, and the byte that ended it is processed where the entity began.
void parser::finish_entity_unresolved(u8 byte) {
  entity_target_->append(entity_.ref());
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
  step(byte);
}

void parser::resolve_named_entity() {
  string replacement;
  if (observer_->named_entity(entity_.ref(), replacement)) {
    entity_target_->append(replacement.ref());
  } else {
    string_const_ref result = entity_.ref();
    for (const builtin_entity& known : kBuiltinEntities) {
      if (string_const_ref(known.name.data, known.name.length) == entity_.ref()) {
        result = string_const_ref(known.replacement.data, known.replacement.length);
        break;
      }
    }
    entity_target_->append(result);
  }
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
}

// The entity buffer holds "&#" digits ";" or "&#x" digits ";".
void parser::convert_reference(bool hexadecimal) {
  const i32 first = hexadecimal ? 3 : 2;
  const string_const_ref digits = entity_.ref().sub(first, entity_.size() - first - 1);
  u64 value = 0;
  string_const_ref rest;
  const bool read = hexadecimal ? parse_uint_hex(value, 0, 0xFFFFFFFFu, digits, &rest)
                                : parse_uint(value, 0, 0xFFFFFFFFu, digits, &rest);
  if (!read || !rest.empty()) {
    entity_target_->append(entity_.ref());
  } else {
    u32 code_point = static_cast<u32>(value);
    string replacement;
    if (!observer_->character_reference(code_point, replacement)) {
      // U+0000, surrogates and values beyond Unicode are no characters
      // (XML 1.0 section 2.2); they read as the replacement character.
      if (code_point == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        code_point = 0xFFFD;
      }
      const utf8::encoded e = utf8::encode(code_point);
      replacement.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
    }
    entity_target_->append(replacement.ref());
  }
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
}

void parser::step(u8 b) {
  switch (state_) {
    case 0:
      return;
    case 1:
      if (b == '<') state_ = 2;
      return;
    case 2:
      if (b == '?') {
        state_ = 5;
      } else if (b == '!') {
        state_ = 3;
      } else if (ascii::is_markup_space(b)) {
        state_ = kError;
      } else {
        append_byte(name_, b);
        state_ = 10;
      }
      return;
    case 3:
      state_ = b == '-' ? 4 : 6;
      return;
    case 4:
      state_ = b == '-' ? 8 : 6;
      return;
    case 5:
      if (b == '?') {
        return_stack_.push_back(5);
        state_ = 7;
      }
      return;
    case 6:
      if (b == '>') state_ = 1;
      return;
    case 7:
      pop();
      if (b == '>') state_ = 1;
      return;
    case 8:
      if (b == '-') state_ = 9;
      return;
    case 9:
      if (b == '-') {
        return_stack_.push_back(9);
        state_ = 7;
      } else {
        state_ = 8;
      }
      return;
    case 10:
      if (ascii::is_markup_space(b)) {
        state_ = 15;
        emit_start();
      } else if (b == '/') {
        state_ = 11;
        emit_start();
      } else if (b == '>') {
        state_ = 21;
        emit_start();
      } else {
        append_byte(name_, b);
      }
      return;
    case 11:
      if (b == '>' && !return_stack_.empty()) {
        pop();
        refuse_if(!observer_->end_element());
      } else {
        state_ = kError;
      }
      return;
    case 12:
      if (ascii::is_markup_space(b)) {
        state_ = kError;
      } else {
        append_byte(name_, b);
        state_ = 13;
      }
      return;
    case 13:
      if (b == '>') {
        if (return_stack_.empty()) {
          state_ = kError;
        } else {
          emit_end_named();
        }
      } else if (ascii::is_markup_space(b)) {
        state_ = 14;
      } else {
        append_byte(name_, b);
      }
      return;
    case 14:
      if (b == '>' && !return_stack_.empty()) {
        emit_end_named();
      } else if (!ascii::is_markup_space(b)) {
        state_ = kError;
      }
      return;
    case 15:
      if (b == '/') {
        state_ = 11;
      } else if (b == '>') {
        state_ = 21;
      } else if (!ascii::is_markup_space(b)) {
        append_byte(name_, b);
        state_ = 16;
      }
      return;
    case 16:
      if (b == '=') {
        state_ = 18;
      } else if (ascii::is_markup_space(b)) {
        state_ = 17;
      } else {
        append_byte(name_, b);
      }
      return;
    case 17:
      if (b == '=') {
        state_ = 18;
      } else if (!ascii::is_markup_space(b)) {
        state_ = kError;
      }
      return;
    case 18:
      if (b == '\'') {
        state_ = 19;
      } else if (b == '"') {
        state_ = 20;
      } else if (!ascii::is_markup_space(b)) {
        state_ = kError;
      }
      return;
    case 19:
    case 20:
      if (b == (state_ == 19 ? '\'' : '"')) {
        emit_attribute();
      } else if (b == '&') {
        start_entity(state_, &value_);
      } else {
        append_byte(value_, b);
      }
      return;
    case 21:
      if (b == '<') {
        state_ = 23;
      } else if (b == '&') {
        start_entity(22, &name_);
      } else {
        refuse_if(!observer_->character(b));
      }
      return;
    case 22:
      flush_replacement();
      if (state_ != kError) step(b);
      return;
    case 23:
      if (b == '?') {
        state_ = 25;
      } else if (b == '!') {
        state_ = 24;
      } else if (b == '/') {
        state_ = 12;
      } else {
        return_stack_.push_back(21);
        append_byte(name_, b);
        state_ = 10;
      }
      return;
    case 24:
      state_ = b == '[' ? 31 : (b == '-' ? 28 : 26);
      return;
    case 25:
      if (b == '?') {
        return_stack_.push_back(25);
        state_ = 27;
      }
      return;
    case 26:
      if (b == '>') state_ = 21;
      return;
    case 27:
      pop();
      if (b == '>') state_ = 21;
      return;
    case 28:
      state_ = b == '-' ? 29 : 26;
      return;
    case 29:
      if (b == '-') state_ = 30;
      return;
    case 30:
      if (b == '-') {
        return_stack_.push_back(30);
        state_ = 27;
      } else {
        state_ = 29;
      }
      return;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36: {
      static constexpr char kExpected[] = "CDATA[";
      state_ = b == static_cast<u8>(kExpected[state_ - 31]) ? state_ + 1 : 26;
      return;
    }
    case 37:
      if (b == ']') {
        state_ = 38;
      } else {
        refuse_if(!observer_->character(b));
      }
      return;
    case 38:
      if (b == ']') {
        state_ = 39;
      } else {
        state_ = 37;
        refuse_if(!observer_->character(']') || !observer_->character(b));
      }
      return;
    case 39:
      if (b == '>') {
        state_ = 21;
      } else if (b == ']') {
        refuse_if(!observer_->character(']'));
      } else {
        state_ = 37;
        refuse_if(!observer_->character(']') || !observer_->character(']') || !observer_->character(b));
      }
      return;
    case 40:
      return;
    case 41:
      if (b == '#') {
        append_byte(entity_, '#');
        state_ = 43;
      } else {
        state_ = 42;
        step(b);
      }
      return;
    case 42:
      if (b == ';') {
        append_byte(entity_, ';');
        resolve_named_entity();
      } else if (is_entity_name_byte(b)) {
        append_byte(entity_, b);
      } else {
        finish_entity_unresolved(b);
      }
      return;
    case 43:
      if (b == 'x') {
        append_byte(entity_, 'x');
        state_ = 45;
      } else if (ascii::is_digit(b)) {
        append_byte(entity_, b);
        state_ = 44;
      } else {
        finish_entity_unresolved(b);
      }
      return;
    case 44:
    case 45:
      if (b == ';') {
        append_byte(entity_, ';');
        convert_reference(state_ == 45);
      } else if (state_ == 44 ? ascii::is_digit(b) : ascii::is_hex_digit(b)) {
        append_byte(entity_, b);
      } else {
        finish_entity_unresolved(b);
      }
      return;
    default:
      state_ = kError;
      return;
  }
}

}  // namespace orv::xml
