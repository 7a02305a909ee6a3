// orv_exception.h: the exception family of the foundation.
// Every synchronous failure is thrown as a member of this family: a failed
// precondition, an exhausted capacity, an empty optional being read, an
// allocation that returned nothing, a failed system call, and the failures of
// higher components. An exception carries the source location where it was
// raised, a chain of notes that catch sites add while it propagates ("what I
// was doing"), and room for 25 stack frames (this build captures none).
// Raising goes through orv_check.h (throw_if, ORV_THROW_IF, ...) or through
// `orv::exception::set_location`:
//   throw orv::exception::set_location(orv::IOException("cannot read"), ORV_HERE);
// Copies share the message and the note chain; their counts are atomic
// because exceptions cross threads (background work hands them back).
// Thread: thread-compatible; copies may live on different threads.
// Errors: add_note() never throws (a note that cannot be allocated is left out).
#pragma once

#include <type_traits>
#include <utility>

#include "orv_array.h"
#include "orv_check.h"
#include "orv_location.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden {
struct note_chain;
struct message_block;
}  // namespace hidden

// Captured call stack frames.
class backtrace {
 public:
  class storage;

  virtual ~backtrace() = default;
  // One text per captured frame.
  virtual array<string> format() const = 0;
};

// Frames kept in place: 25 code addresses, 0 meaning no frame; the frames end
// at the first 0 slot.
class backtrace::storage : public backtrace {
 public:
  static constexpr i32 kSlots = 25;

  // Records the current stack. This build records no frames: every slot is 0.
  void capture() noexcept;
  array<string> format() const override;

  u64 frames[kSlots] = {};
};

class exception {
 public:
  // A note added by a catch site: where, and what it was doing.
  struct note {
    orv::location where;
    string text;
    note* next = nullptr;
  };

  virtual ~exception();

  // Appends the exception's own message to `out` and returns `out`.
  virtual string& what(string& out) const = 0;

  const orv::location& where() const noexcept { return location_; }
  // The first note, or null; follow `next` for the rest, oldest first.
  const note* first_note() const noexcept;
  const backtrace::storage& frames() const noexcept { return backtrace_; }

  // Appends a note at the end of the chain that this exception shares with
  // its copies. Never throws.
  void add_note(const orv::location& at, string_const_ref text) noexcept;

  // The description for logs: the message, " [file:line]", one
  // "\n.. while <note> [file:line]" line per note and one "\n.. from <frame>"
  // line per captured frame (repeats counted as recursions). Never throws:
  // a failure while describing degrades the text.
  string format() const noexcept;

  // Returns the exception with its location set, so that a raise site builds,
  // locates and throws in one expression.
  template <class E>
  static std::remove_cvref_t<E> set_location(E&& raised, const orv::location& at) {
    std::remove_cvref_t<E> located(std::forward<E>(raised));
    static_cast<exception&>(located).location_ = at;
    return located;
  }

 protected:
  backtrace::storage& frames_storage() noexcept { return backtrace_; }

  exception() noexcept;
  // An exception located at `at` (for members that take their place as an
  // argument).
  explicit exception(const orv::location& at) noexcept;
  exception(const exception& other) noexcept;
  exception(exception&& other) noexcept;
  exception& operator=(const exception& other) noexcept;
  exception& operator=(exception&& other) noexcept;

 private:
  orv::location location_;
  hidden::note_chain* notes_;  // shared with copies; null while there are no notes
  backtrace::storage backtrace_;
};

// An exception with a message.
class general_exception : public exception {
 public:
  explicit general_exception(string_const_ref message);
  general_exception(const general_exception& other) noexcept;
  general_exception(general_exception&& other) noexcept;
  general_exception& operator=(const general_exception& other) noexcept;
  general_exception& operator=(general_exception&& other) noexcept;
  ~general_exception() override;

  string& what(string& out) const override;
  string_const_ref message() const noexcept;

 private:
  hidden::message_block* message_;  // shared with copies
};

// "Optional value is null": reading an empty `orv::optional`.
class optional_is_null_exception : public exception {
 public:
  optional_is_null_exception() noexcept = default;
  string& what(string& out) const override;
};

// "Out of memory": an allocation or owning pointer that came back null.
class out_of_memory_exception : public exception {
 public:
  out_of_memory_exception() noexcept = default;
  string& what(string& out) const override;
};

class RuntimeException : public general_exception {
 public:
  using general_exception::general_exception;
};

// File handling failures of the SDK.
class IOException : public RuntimeException {
 public:
  using RuntimeException::RuntimeException;
};

namespace StringEnum {

// A text that is no value of a string enumeration, or a value without text.
class InvalidStringEnumValueException : public general_exception {
 public:
  using general_exception::general_exception;
};

}  // namespace StringEnum

namespace hidden {

// The part of a path after its last "/" or "\".
string_const_ref path_file_name(string_const_ref path) noexcept;

// A text safe for a log line: mostly-binary text (fewer than 4 printable
// bytes, or more than three quarters not printable) becomes upper-case hex
// in lines of 64 digits; otherwise every byte outside 0x20-0x7E, tab, LF and
// CR becomes "<XX>".
string make_printable(string text);

}  // namespace hidden
}  // namespace orv
