// orv_xml_machine.h: the state machine behind `orv::xml::parser` (see
// orv_xml_parser.h for what it reads and reports), as a template over the
// observer type. The parser runs it over `orv::xml::observer` (one virtual
// call per event); the tree parse runs it over `orv::xml::tree_builder`,
// whose calls the compiler makes direct. Internal to the XML modules.
//
// The machine works byte by byte as its state table says, but where a
// state only collects or skips bytes (names, values, character data, CDATA,
// comments, instructions, declarations) it takes the whole run up to the
// next byte that matters at once: names and values are appended in one
// piece, and character data goes to an observer in one call when it has
// `characters(const u8*, i32)` (which returns how many bytes it accepted),
// else byte by byte through `character`. A reference whose ";" is in the
// same run of bytes, "<![CDATA[" and "]]>" are also read at once; anything
// shorter or split goes through the byte states. Character data, the start
// tag with its attributes and the end tag that follow it are read in one
// loop while their bytes are at hand, without going back to the dispatch
// between them. An observer that declares `resolves_builtin_references_only`
// is not asked about references: the machine writes their replacements
// itself. The events and the bytes counted as processed are exactly those
// of the byte-by-byte machine.
//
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
//
// Thread: one thread at a time.
// Errors: as orv_xml_parser.h.
#pragma once

#include <concepts>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orv_array.h"
#include "orv_convert.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_unicode.h"

namespace orv::xml::detail {

constexpr u32 kError = 0;
constexpr u32 kRootClosed = 40;

inline bool is_white(u8 b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

inline bool is_entity_name_byte(u8 b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == ':' || b == '_';
}

inline bool is_hex_digit(u8 b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// Byte classes for the run scans: one table load per byte instead of a
// chain of comparisons. White space is the parser's (tab, LF, CR, space).
enum byte_class : u8 {
  kWhiteByte = 1,
  kSlashByte = 2,
  kGreaterByte = 4,
  kEqualsByte = 8,
  kLessByte = 16,
  kAmpersandByte = 32,
  kDoubleQuoteByte = 64,
  kSingleQuoteByte = 128,
};

struct byte_class_table {
  u8 of[256];
};

constexpr byte_class_table make_byte_classes() noexcept {
  byte_class_table t{};
  t.of[static_cast<u8>(' ')] = kWhiteByte;
  t.of[static_cast<u8>('\t')] = kWhiteByte;
  t.of[static_cast<u8>('\n')] = kWhiteByte;
  t.of[static_cast<u8>('\r')] = kWhiteByte;
  t.of[static_cast<u8>('/')] = kSlashByte;
  t.of[static_cast<u8>('>')] = kGreaterByte;
  t.of[static_cast<u8>('=')] = kEqualsByte;
  t.of[static_cast<u8>('<')] = kLessByte;
  t.of[static_cast<u8>('&')] = kAmpersandByte;
  t.of[static_cast<u8>('"')] = kDoubleQuoteByte;
  t.of[static_cast<u8>('\'')] = kSingleQuoteByte;
  return t;
}

inline constexpr byte_class_table kByteClasses = make_byte_classes();

// The first byte of [p, end) in one of the classes of `mask`, or end.
// Sixteen bytes a round are compared with the class's bytes at once where
// SSE2 is there (every x86-64) and that many bytes are left; the rest goes
// through the table, four bytes a round. The loads stay inside [p, end).
template <u8 mask>
inline const u8* find_class(const u8* p, const u8* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto is = [chunk](char byte) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(byte)); };
    __m128i hit = _mm_setzero_si128();
    if constexpr ((mask & kWhiteByte) != 0) {
      hit = _mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r')));
    }
    if constexpr ((mask & kSlashByte) != 0) hit = _mm_or_si128(hit, is('/'));
    if constexpr ((mask & kGreaterByte) != 0) hit = _mm_or_si128(hit, is('>'));
    if constexpr ((mask & kEqualsByte) != 0) hit = _mm_or_si128(hit, is('='));
    if constexpr ((mask & kLessByte) != 0) hit = _mm_or_si128(hit, is('<'));
    if constexpr ((mask & kAmpersandByte) != 0) hit = _mm_or_si128(hit, is('&'));
    if constexpr ((mask & kDoubleQuoteByte) != 0) hit = _mm_or_si128(hit, is('"'));
    if constexpr ((mask & kSingleQuoteByte) != 0) hit = _mm_or_si128(hit, is('\''));
    const int bits = _mm_movemask_epi8(hit);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (end - p >= 4) {
    if (kByteClasses.of[p[0]] & mask) return p;
    if (kByteClasses.of[p[1]] & mask) return p + 1;
    if (kByteClasses.of[p[2]] & mask) return p + 2;
    if (kByteClasses.of[p[3]] & mask) return p + 3;
    p += 4;
  }
  while (p != end && !(kByteClasses.of[*p] & mask)) ++p;
  return p;
}

// The end of a quoted value's run: its quote or "&".
inline const u8* find_value_end(const u8* p, const u8* end, u8 quote) noexcept {
  return quote == '"' ? find_class<kDoubleQuoteByte | kAmpersandByte>(p, end)
                      : find_class<kSingleQuoteByte | kAmpersandByte>(p, end);
}

// The replacement of a built-in entity ("&amp;", "&apos;", "&quot;",
// "&lt;", "&gt;", "&nbsp;", "&euro;"), or the entity text itself.
string_const_ref builtin_entity(string_const_ref entity) noexcept;

// An observer that keeps both reference hooks of `observer` as they are
// (declaring `resolves_builtin_references_only`) is not asked: the machine
// resolves its references itself, without a replacement string.
template <class Observer>
concept resolves_builtin_references_only = Observer::resolves_builtin_references_only;

template <class Observer>
concept takes_character_runs = requires(Observer& o, const u8* bytes, i32 count) {
  { o.characters(bytes, count) } -> std::same_as<i32>;
};

template <class Observer>
class machine : noncopyable {
 public:
  explicit machine(Observer& events) : events_(&events) { return_stack_.push_back(kRootClosed); }

  u32 state() const noexcept { return state_; }
  void fail() noexcept { state_ = kError; }

  // Restricted markup (see parser::refuse_restricted_markup): a document
  // type or other declaration, or a processing instruction other than an
  // XML declaration that is the document's first markup, moves the machine
  // into its error state instead of being skipped.
  void refuse_restricted_markup(bool refuse) noexcept { refuse_restricted_ = refuse; }
  bool refused_restricted_markup() const noexcept { return restricted_seen_; }

  // Runs over the bytes until the error state, the closed root or their
  // end; returns how many were processed (a failing byte counts). A NUL
  // byte is a malformed byte wherever it stands: XML 1.0 (section 2.2) has
  // no such character, and a tree holding one could not be written back.
  i32 run(const u8* bytes, i32 count);

 private:
  i32 run_bytes(const u8* bytes, i32 count);
  const u8* take_tag(const u8* p, const u8* end);
  const u8* take_end_name(const u8* first, const u8* end);
  const u8* take_start_name(const u8* first, const u8* end);
  const u8* take_attributes(const u8* p, const u8* end);
  const u8* take_attribute(const u8* first, const u8* end);
  static string_const_ref view_of(const u8* from, const u8* to) noexcept {
    return string_const_ref(reinterpret_cast<const char*>(from), static_cast<i32>(to - from));
  }
  void step(u8 byte);
  void start_entity(u32 return_state, string* target);
  const u8* take_reference(const u8* amp, const u8* end, u32 return_state, string* target);
  void finish_entity_unresolved(u8 byte);
  void resolve_named_entity();
  void convert_reference(bool hexadecimal);
  static bool reference_code_point(string_const_ref digits, bool hexadecimal, u32& code_point) noexcept;
  static void append_character(string& target, u32 code_point);
  void emit_start();
  void emit_end_named();
  void emit_attribute();
  void flush_replacement();
  void pop() noexcept {
    state_ = return_stack_.back();
    return_stack_.pop_back_n(1);
  }
  void refuse_if(bool refused) noexcept {
    if (refused) state_ = kError;
  }
  // Character data of [p, end): how many bytes were delivered before a
  // refusal (which puts the machine into the error state).
  [[gnu::always_inline]] inline i32 deliver(const u8* p, const u8* end);

  // Enters the skipping state `next` of a declaration or instruction, or
  // fails when such markup is refused.
  void enter_restricted(u32 next) noexcept {
    if (refuse_restricted_) {
      restricted_seen_ = true;
      state_ = kError;
    } else {
      state_ = next;
    }
  }

  Observer* events_;
  u32 state_ = 1;
  bool refuse_restricted_ = false;
  bool restricted_seen_ = false;
  // Restricted markup refused: some markup has been read before the root
  // (only the first may be the XML declaration), and the target of the
  // prolog's instruction is still being read into name_.
  bool prolog_markup_seen_ = false;
  bool reading_target_ = false;
  array<u32> return_stack_;
  string name_;
  string value_;
  string entity_;
  string* entity_target_ = nullptr;
};

template <class Observer>
i32 machine<Observer>::deliver(const u8* p, const u8* end) {
  const i32 count = static_cast<i32>(end - p);
  if constexpr (takes_character_runs<Observer>) {
    const i32 taken = events_->characters(p, count);
    if (taken < count) state_ = kError;
    return taken;
  } else {
    for (i32 i = 0; i < count; ++i) {
      if (!events_->character(p[i])) {
        state_ = kError;
        return i;
      }
    }
    return count;
  }
}

template <class Observer>
i32 machine<Observer>::run(const u8* bytes, i32 count) {
  const void* nul = count > 0 ? std::memchr(bytes, 0, static_cast<std::size_t>(count)) : nullptr;
  if (nul == nullptr) return run_bytes(bytes, count);
  const i32 before = static_cast<i32>(static_cast<const u8*>(nul) - bytes);
  const i32 used = run_bytes(bytes, before);
  if (used < before || state_ == kError || state_ == kRootClosed) return used;
  state_ = kError;
  return used + 1;
}

template <class Observer>
i32 machine<Observer>::run_bytes(const u8* bytes, i32 count) {
  const u8* p = bytes;
  const u8* const end = bytes + count;
  const auto append = [](string& buffer, const u8* from, const u8* to) {
    buffer.append(string_const_ref(reinterpret_cast<const char*>(from), static_cast<i32>(to - from)));
  };
  // The common states take their runs and the byte that ends them here, as
  // the state table says; every other byte goes through step().
  while (p != end) {
    switch (state_) {
      case kError:
      case kRootClosed:
        return static_cast<i32>(p - bytes);
      case 1:
        p = static_cast<const u8*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return count;
        break;
      case 10: {
        const u8* stop = find_class<kWhiteByte | kSlashByte | kGreaterByte>(p, end);
        append(name_, p, stop);
        p = stop;
        if (p == end) return count;
        state_ = *p == '/' ? 11 : (*p == '>' ? 21 : 15);
        ++p;
        emit_start();
        continue;
      }
      case 12:
        if (!is_white(*p)) {
          p = take_end_name(p, end);
          continue;
        }
        break;
      case 13: {
        const u8* stop = find_class<kWhiteByte | kGreaterByte>(p, end);
        append(name_, p, stop);
        p = stop;
        if (p == end) return count;
        if (*p == '>' && !return_stack_.empty()) {
          ++p;
          emit_end_named();
          continue;
        }
        break;
      }
      case 15:
        p = take_attributes(p, end);
        continue;
      case 11:
        if (*p == '>' && !return_stack_.empty()) {
          ++p;
          pop();
          refuse_if(!events_->end_element());
          continue;
        }
        break;
      case 16: {
        const u8* stop = find_class<kWhiteByte | kEqualsByte>(p, end);
        append(name_, p, stop);
        p = stop;
        if (p == end) return count;
        if (*p == '=') {
          state_ = 18;
          ++p;
          continue;
        }
        break;
      }
      case 18:
        while (p != end && is_white(*p)) ++p;
        if (p == end) return count;
        if (*p == '"' || *p == '\'') {
          state_ = *p == '"' ? 20 : 19;
          ++p;
          continue;
        }
        break;
      case 19:
      case 20: {
        const u8 quote = state_ == 19 ? '\'' : '"';
        const u8* stop = find_value_end(p, end, quote);
        append(value_, p, stop);
        p = stop;
        if (p == end) return count;
        if (*p == quote) {
          ++p;
          emit_attribute();
          continue;
        }
        if (const u8* after = take_reference(p, end, state_, &value_)) {
          p = after;
          continue;
        }
        break;
      }
      case 21:
        // Character data and the tags after it: the common round of a
        // document (text, a start tag with its attributes, an end tag) stays
        // here while its bytes are at hand, without coming back to the
        // dispatch; anything else leaves for its state.
        while (state_ == 21) {
          const u8* stop = find_class<kLessByte | kAmpersandByte>(p, end);
          if (stop != p) {
            const i32 taken = deliver(p, stop);
            if (state_ == kError) return static_cast<i32>(p - bytes) + taken + 1;
            p = stop;
          }
          if (p == end) return count;
          if (*p == '&') {
            const u8* after = take_reference(p, end, 22, &name_);
            if (after == nullptr) {
              step(*p++);
              break;
            }
            p = after;
            if (p == end) return count;
            // State 22 on the byte after the reference.
            flush_replacement();
            if (state_ == kError) return static_cast<i32>(p - bytes) + 1;
            continue;
          }
          state_ = 23;
          if (++p == end) return count;
          const u8* after = take_tag(p, end);
          if (after == nullptr) break;
          p = after;
        }
        continue;
      case 22:
        // The replacement goes out as the byte after the reference arrives;
        // a refusal counts that byte as processed.
        flush_replacement();
        if (state_ == kError) return static_cast<i32>(p - bytes) + 1;
        continue;
      case 23:
        if (const u8* after = take_tag(p, end)) {
          p = after;
          continue;
        }
        break;
      case 37: {
        const u8* stop = static_cast<const u8*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
        if (stop == nullptr) stop = end;
        if (stop != p) {
          const i32 taken = deliver(p, stop);
          if (state_ == kError) return static_cast<i32>(p - bytes) + taken + 1;
          p = stop;
        }
        if (p == end) return count;
        if (end - p >= 3 && p[1] == ']' && p[2] == '>') {
          state_ = 21;
          p += 3;
          continue;
        }
        break;
      }
      case 6:
      case 26:
        p = static_cast<const u8*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return count;
        break;
      case 5:
      case 25:
        if (reading_target_) break;
        p = static_cast<const u8*>(std::memchr(p, '?', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return count;
        break;
      case 8:
      case 29:
        p = static_cast<const u8*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return count;
        break;
      default:
        break;
    }
    step(*p++);
  }
  return static_cast<i32>(p - bytes);
}

// The byte after "<" in character data (state 23): an end tag, the start
// of a CDATA section or a start tag with its attributes, taken as far as the
// bytes at hand reach. Returns where to go on, or null (nothing changed)
// when the byte states are to take the byte.
template <class Observer>
const u8* machine<Observer>::take_tag(const u8* p, const u8* end) {
  if (*p == '/') {
    state_ = 12;
    ++p;
    // White space after "</" is an error, which the byte state reports.
    return p == end || is_white(*p) ? p : take_end_name(p, end);
  }
  if (*p == '!' && end - p >= 8 && std::memcmp(p, "![CDATA[", 8) == 0) {
    state_ = 37;
    return p + 8;
  }
  if (*p == '?' || *p == '!') return nullptr;
  return_stack_.push_back(21);
  p = take_start_name(p, end);
  return state_ == 15 ? take_attributes(p, end) : p;
}

// An end-tag name from its first byte, not white space (state 12): when its
// ">" is at hand and no name was begun, the element ends at once with the
// name read in place; otherwise the name so far is kept and the machine
// waits in state 13.
template <class Observer>
const u8* machine<Observer>::take_end_name(const u8* first, const u8* end) {
  // The first byte always belongs to the name.
  const u8* stop = find_class<kWhiteByte | kGreaterByte>(first + 1, end);
  if (stop != end && *stop == '>' && !return_stack_.empty() && name_.empty()) {
    pop();
    refuse_if(!events_->end_element_named(view_of(first, stop)));
    return stop + 1;
  }
  name_.append(view_of(first, stop));
  state_ = 13;
  return stop;
}

// Between attributes (state 15): white space, whole attributes, and the
// tag's end (">", or "/>" with its ">" at hand) at once; an attribute not
// whole at hand is begun in state 16. Returns where to go on.
template <class Observer>
const u8* machine<Observer>::take_attributes(const u8* p, const u8* end) {
  while (state_ == 15) {
    while (p != end && is_white(*p)) ++p;
    if (p == end) return p;
    if (*p == '>') {
      state_ = 21;
      return p + 1;
    }
    if (*p == '/') {
      state_ = 11;
      ++p;
      if (p != end && *p == '>' && !return_stack_.empty()) {
        pop();
        refuse_if(!events_->end_element());
        return p + 1;
      }
      return p;
    }
    const u8* after = take_attribute(p, end);
    if (after == nullptr) {
      name_.append(view_of(p, p + 1));
      state_ = 16;
      return p + 1;
    }
    p = after;
  }
  return p;
}

// A start-tag name from its first byte (state 23 taking `first`, then state
// 10): when the byte that ends it is at hand, the element starts at once
// with the name read in place; otherwise the name so far is kept and the
// machine waits in state 10. Returns where to go on.
template <class Observer>
const u8* machine<Observer>::take_start_name(const u8* first, const u8* end) {
  const u8* stop = find_class<kWhiteByte | kSlashByte | kGreaterByte>(first + 1, end);
  if (stop == end || !name_.empty()) {
    name_.append(view_of(first, stop));
    state_ = 10;
    return stop;
  }
  state_ = *stop == '/' ? 11 : (*stop == '>' ? 21 : 15);
  refuse_if(!events_->start_element(view_of(first, stop)));
  return stop + 1;
}

// A whole attribute from the first byte of its name in state 15: name, "=",
// a quoted value without references, and the closing quote, all at hand,
// go out at once with name and value read in place (states 16, 18 and
// 19/20 would report the same). Returns the byte after the closing quote,
// or null (nothing changed) for the byte states to take.
template <class Observer>
const u8* machine<Observer>::take_attribute(const u8* first, const u8* end) {
  // The first byte always belongs to the name.
  const u8* name_end = find_class<kWhiteByte | kEqualsByte>(first + 1, end);
  if (end - name_end < 2 || *name_end != '=') return nullptr;
  const u8 quote = name_end[1];
  if (quote != '"' && quote != '\'') return nullptr;
  const u8* value = name_end + 2;
  const u8* value_end = find_value_end(value, end, quote);
  if (value_end == end || *value_end != quote) return nullptr;
  state_ = 15;
  refuse_if(!events_->attribute(view_of(first, name_end), view_of(value, value_end)));
  return value_end + 1;
}

template <class Observer>
void machine<Observer>::emit_start() {
  const bool ok = events_->start_element(name_.ref());
  name_.resize(0);
  refuse_if(!ok);
}

template <class Observer>
void machine<Observer>::emit_end_named() {
  pop();
  const bool ok = events_->end_element_named(name_.ref());
  name_.resize(0);
  refuse_if(!ok);
}

template <class Observer>
void machine<Observer>::emit_attribute() {
  state_ = 15;
  const bool ok = events_->attribute(name_.ref(), value_.ref());
  name_.resize(0);
  value_.resize(0);
  refuse_if(!ok);
}

template <class Observer>
void machine<Observer>::start_entity(u32 return_state, string* target) {
  entity_.assign("&");
  return_stack_.push_back(return_state);
  entity_target_ = target;
  state_ = 41;
}

// A whole entity or character reference at `amp` ("&" name ";", "&#"
// digits ";", "&#x" hex digits ";") resolved at once, as states 41-45 would
// resolve it byte by byte; returns the byte after its ";", or null (nothing
// changed) when the text there is anything else or runs past `end`, for the
// byte-by-byte states to take.
template <class Observer>
const u8* machine<Observer>::take_reference(const u8* amp, const u8* end, u32 return_state, string* target) {
  const u8* p = amp + 1;
  bool numeric = false;
  bool hexadecimal = false;
  if (p != end && *p == '#') {
    numeric = true;
    ++p;
    if (p != end && *p == 'x') {
      hexadecimal = true;
      ++p;
      while (p != end && is_hex_digit(*p)) ++p;
    } else {
      if (p == end || !(*p >= '0' && *p <= '9')) return nullptr;
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
  } else {
    while (p != end && is_entity_name_byte(*p)) ++p;
  }
  if (p == end || *p != ';') return nullptr;
  ++p;
  if constexpr (resolves_builtin_references_only<Observer>) {
    const string_const_ref text = view_of(amp, p);
    u32 code_point = 0;
    if (!numeric) {
      target->append(builtin_entity(text));
    } else if (reference_code_point(text.sub(hexadecimal ? 3 : 2, text.size() - (hexadecimal ? 4 : 3)), hexadecimal,
                                    code_point)) {
      append_character(*target, code_point);
    } else {
      target->append(text);
    }
    state_ = return_state;
    return p;
  }
  entity_.assign(string_const_ref(reinterpret_cast<const char*>(amp), static_cast<i32>(p - amp)));
  return_stack_.push_back(return_state);
  entity_target_ = target;
  if (numeric) {
    convert_reference(hexadecimal);
  } else {
    resolve_named_entity();
  }
  return p;
}

// Delivers the replacement held in the name buffer (state 22), then the
// machine goes on in character data.
template <class Observer>
void machine<Observer>::flush_replacement() {
  state_ = 21;
  const u8* text = reinterpret_cast<const u8*>(name_.data());
  deliver(text, text + name_.size());
  name_.resize(0);
}

// An "&" that did not form an entity or reference: its text stays as
// written, and the byte that ended it is processed where the entity began.
template <class Observer>
void machine<Observer>::finish_entity_unresolved(u8 byte) {
  entity_target_->append(entity_.ref());
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
  step(byte);
}

template <class Observer>
void machine<Observer>::resolve_named_entity() {
  string replacement;
  if (events_->named_entity(entity_.ref(), replacement)) {
    entity_target_->append(replacement.ref());
  } else {
    entity_target_->append(builtin_entity(entity_.ref()));
  }
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
}

// The code point of a reference's digits; false when there are none or the
// value does not fit 32 bits. The states and scans that collect them let only
// digits of the base in.
template <class Observer>
bool machine<Observer>::reference_code_point(string_const_ref digits, bool hexadecimal, u32& code_point) noexcept {
  if (digits.empty()) return false;
  u64 value = 0;
  const u64 base = hexadecimal ? 16 : 10;
  for (const char digit : digits) {
    const u8 d = static_cast<u8>(digit);
    value = value * base + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    if (value > 0xFFFFFFFFu) return false;
  }
  code_point = static_cast<u32>(value);
  return true;
}

// Appends the UTF-8 form of a referenced character. U+0000, surrogates and
// values beyond Unicode are no characters (XML 1.0 section 2.2); they read
// as the replacement character.
template <class Observer>
void machine<Observer>::append_character(string& target, u32 code_point) {
  if (code_point == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    code_point = 0xFFFD;
  }
  const utf8::encoded e = utf8::encode(code_point);
  target.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
}

// The entity buffer holds "&#" digits ";" or "&#x" digits ";".
template <class Observer>
void machine<Observer>::convert_reference(bool hexadecimal) {
  const i32 first = hexadecimal ? 3 : 2;
  const string_const_ref digits = entity_.ref().sub(first, entity_.size() - first - 1);
  u32 code_point = 0;
  if (!reference_code_point(digits, hexadecimal, code_point)) {
    entity_target_->append(entity_.ref());
  } else {
    string replacement;
    if (events_->character_reference(code_point, replacement)) {
      entity_target_->append(replacement.ref());
    } else {
      append_character(*entity_target_, code_point);
    }
  }
  entity_.resize(0);
  entity_target_ = nullptr;
  pop();
}

template <class Observer>
void machine<Observer>::step(u8 b) {
  const char c = static_cast<char>(b);
  switch (state_) {
    case 0:
      return;
    case 1:
      if (b == '<') state_ = 2;
      return;
    case 2: {
      const bool first_markup = !prolog_markup_seen_;
      prolog_markup_seen_ = true;
      if (b == '?') {
        // Restricted: only an XML declaration as the first markup passes;
        // its target is read into name_ and checked in state 5.
        if (refuse_restricted_ && !first_markup) {
          enter_restricted(5);
        } else {
          state_ = 5;
          reading_target_ = refuse_restricted_;
        }
      } else if (b == '!') {
        state_ = 3;
      } else if (is_white(b)) {
        state_ = kError;
      } else {
        name_.append(string_const_ref(&c, 1));
        state_ = 10;
      }
      return;
    }
    case 3:
      if (b == '-') {
        state_ = 4;
      } else {
        enter_restricted(6);
      }
      return;
    case 4:
      if (b == '-') {
        state_ = 8;
      } else {
        enter_restricted(6);
      }
      return;
    case 5:
      if (reading_target_) {
        if (!is_white(b) && b != '?') {
          name_.append(string_const_ref(&c, 1));
          // "xml" and one byte more can no longer be the declaration.
          if (name_.size() > 3) {
            reading_target_ = false;
            name_.resize(0);
            enter_restricted(5);
          }
          return;
        }
        const bool declaration = name_.ref() == string_const_ref("xml", 3);
        reading_target_ = false;
        name_.resize(0);
        if (!declaration) {
          enter_restricted(5);
          return;
        }
      }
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
      if (is_white(b)) {
        state_ = 15;
        emit_start();
      } else if (b == '/') {
        state_ = 11;
        emit_start();
      } else if (b == '>') {
        state_ = 21;
        emit_start();
      } else {
        name_.append(string_const_ref(&c, 1));
      }
      return;
    case 11:
      if (b == '>' && !return_stack_.empty()) {
        pop();
        refuse_if(!events_->end_element());
      } else {
        state_ = kError;
      }
      return;
    case 12:
      if (is_white(b)) {
        state_ = kError;
      } else {
        name_.append(string_const_ref(&c, 1));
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
      } else if (is_white(b)) {
        state_ = 14;
      } else {
        name_.append(string_const_ref(&c, 1));
      }
      return;
    case 14:
      if (b == '>' && !return_stack_.empty()) {
        emit_end_named();
      } else if (!is_white(b)) {
        state_ = kError;
      }
      return;
    case 15:
      if (b == '/') {
        state_ = 11;
      } else if (b == '>') {
        state_ = 21;
      } else if (!is_white(b)) {
        name_.append(string_const_ref(&c, 1));
        state_ = 16;
      }
      return;
    case 16:
      if (b == '=') {
        state_ = 18;
      } else if (is_white(b)) {
        state_ = 17;
      } else {
        name_.append(string_const_ref(&c, 1));
      }
      return;
    case 17:
      if (b == '=') {
        state_ = 18;
      } else if (!is_white(b)) {
        state_ = kError;
      }
      return;
    case 18:
      if (b == '\'') {
        state_ = 19;
      } else if (b == '"') {
        state_ = 20;
      } else if (!is_white(b)) {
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
        value_.append(string_const_ref(&c, 1));
      }
      return;
    case 21:
      if (b == '<') {
        state_ = 23;
      } else if (b == '&') {
        start_entity(22, &name_);
      } else {
        deliver(&b, &b + 1);
      }
      return;
    case 22:
      flush_replacement();
      if (state_ != kError) step(b);
      return;
    case 23:
      if (b == '?') {
        enter_restricted(25);
      } else if (b == '!') {
        state_ = 24;
      } else if (b == '/') {
        state_ = 12;
      } else {
        return_stack_.push_back(21);
        name_.append(string_const_ref(&c, 1));
        state_ = 10;
      }
      return;
    case 24:
      if (b == '[') {
        state_ = 31;
      } else if (b == '-') {
        state_ = 28;
      } else {
        enter_restricted(26);
      }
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
      if (b == '-') {
        state_ = 29;
      } else {
        enter_restricted(26);
      }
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
      if (b == static_cast<u8>(kExpected[state_ - 31])) {
        ++state_;
      } else {
        enter_restricted(26);
      }
      return;
    }
    case 37:
      if (b == ']') {
        state_ = 38;
      } else {
        deliver(&b, &b + 1);
      }
      return;
    case 38:
      if (b == ']') {
        state_ = 39;
      } else {
        state_ = 37;
        const u8 both[2] = {']', b};
        deliver(both, both + 2);
      }
      return;
    case 39:
      if (b == '>') {
        state_ = 21;
      } else if (b == ']') {
        const u8 one = ']';
        deliver(&one, &one + 1);
      } else {
        state_ = 37;
        const u8 three[3] = {']', ']', b};
        deliver(three, three + 3);
      }
      return;
    case 40:
      return;
    case 41:
      if (b == '#') {
        entity_.append(string_const_ref(&c, 1));
        state_ = 43;
      } else {
        state_ = 42;
        step(b);
      }
      return;
    case 42:
      if (b == ';') {
        entity_.append(string_const_ref(&c, 1));
        resolve_named_entity();
      } else if (is_entity_name_byte(b)) {
        entity_.append(string_const_ref(&c, 1));
      } else {
        finish_entity_unresolved(b);
      }
      return;
    case 43:
      if (b == 'x') {
        entity_.append(string_const_ref(&c, 1));
        state_ = 45;
      } else if (b >= '0' && b <= '9') {
        entity_.append(string_const_ref(&c, 1));
        state_ = 44;
      } else {
        finish_entity_unresolved(b);
      }
      return;
    case 44:
    case 45:
      if (b == ';') {
        entity_.append(string_const_ref(&c, 1));
        convert_reference(state_ == 45);
      } else if (state_ == 44 ? (b >= '0' && b <= '9') : is_hex_digit(b)) {
        entity_.append(string_const_ref(&c, 1));
      } else {
        finish_entity_unresolved(b);
      }
      return;
    default:
      state_ = kError;
      return;
  }
}

}  // namespace orv::xml::detail
