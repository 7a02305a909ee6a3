/*
 * Raises the foundation's exceptions and turns them into readable text. A throw function builds
 * the exception, sets the caller's location on it and throws; add_note() can attach context later,
 * and format() joins description, location, notes and frames. Notes and messages sit in
 * reference-counted blocks, so copying an exception only raises counts and cannot throw. Failed
 * assertions take a separate path that writes straight to standard error and aborts.
 */
#include "orv_exception.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "orv_assert.h"
#include "orv_base64.h"
#include "orv_format.h"

namespace orv {

namespace hidden {

// Notes shared by copies of one exception. The count starts at 1 for the exception that creates
// the chain, and whoever drops the last reference deletes the notes too.
struct note_chain {
  std::atomic<i32> count{1};
  exception::note* first = nullptr;
};

struct message_block {
  std::atomic<i32> count{1};
  string text;
};

namespace {

note_chain* share(note_chain* chain) noexcept {
  // Relaxed order is enough, since the caller already holds a reference that keeps the chain
  // alive.
  if (chain != nullptr) chain->count.fetch_add(1, std::memory_order_relaxed);
  return chain;
}

void release(note_chain* chain) noexcept {
  // fetch_sub returns the count before the decrement, so a result above 1 means other holders
  // remain. The acquire-release order makes their earlier writes visible before the last holder
  // deletes.
  if (chain == nullptr || chain->count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  exception::note* note = chain->first;
  while (note != nullptr) {
    // The link has to be read before the note holding it is deleted.
    exception::note* next = note->next;
    delete note;
    note = next;
  }
  delete chain;
}

message_block* share(message_block* block) noexcept {
  if (block != nullptr) block->count.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void release(message_block* block) noexcept {
  if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) <= 1) delete block;
}

// Writes the whole text to standard error, ignoring failures: used only on
// the way to abort().
void write_stderr(const char* text, std::size_t length) noexcept {
  while (length > 0) {
    // write() may accept only part of the text, so the loop goes on from where it stopped.
    const ssize_t written = ::write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

// Uses a stack buffer and raw writes instead of strings, so reporting needs no heap memory. The
// condition must end in a null character, while the file name is written by its stored length.
void assertion_failed(const char* condition, const location& at) noexcept {
  static constexpr char kPrefix[] = "Assertion failed: ";
  write_stderr(kPrefix, sizeof(kPrefix) - 1);
  write_stderr(condition, __builtin_strlen(condition));
  write_stderr(" at ", 4);
  write_stderr(at.file, at.file_length);
  char line[16];
  int n = 0;
  unsigned value = at.line < 0 ? 0u : static_cast<unsigned>(at.line);
  do {
    line[sizeof(line) - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  line[sizeof(line) - 1 - n++] = ':';
  write_stderr(line + sizeof(line) - n, static_cast<std::size_t>(n));
  write_stderr("\n", 1);
  std::abort();
}

void throw_capacity_too_large(const location& at) {
  throw_general_exception("Requested capacity too large", at);
}

}  // namespace hidden

// ---------------------------------------------------------------------------
// Raising

void throw_general_exception(string_const_ref message, const location& at) {
  throw exception::set_location(general_exception(message), at);
}

void throw_optional_is_null(const location& at) {
  throw exception::set_location(optional_is_null_exception(), at);
}

// The text is a constant supplied by what(), whereas a general_exception would first have to
// allocate a block for its message.
void throw_out_of_memory(const location& at) {
  throw exception::set_location(out_of_memory_exception(), at);
}

// ---------------------------------------------------------------------------
// backtrace

void backtrace::storage::capture() noexcept {
  for (u64& frame : frames) frame = 0;
}

array<string> backtrace::storage::format() const {
  array<string> lines;
  lines.reserve(kSlots);
  for (const u64 frame : frames) {
    // A zero frame marks the end of the list, so slots after it are not shown.
    if (frame == 0) break;
    string text;
    text.append_address(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(frame)));
    lines.push_back(std::move(text));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Locations

namespace hidden {

// Returns a view into the path, taking either kind of slash as separator: "src/a.cpp" gives
// "a.cpp", a path ending in a slash gives an empty name, and one without a slash comes back whole.
string_const_ref path_file_name(string_const_ref path) noexcept {
  for (i32 i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return path.sub(i + 1);
  }
  return path;
}

}  // namespace hidden

array_const_ref<char> location::file_name() const noexcept {
  return hidden::path_file_name(string_const_ref(file, static_cast<i32>(file_length)));
}

string location::to_string() const {
  string out;
  return append_to(out);
}

string& location::append_to(string& out) const {
  return out.append_format("%{}:%{}", file_name(), line);
}

// ---------------------------------------------------------------------------
// exception

exception::exception() noexcept : notes_(nullptr) {
  backtrace_.capture();
}

exception::exception(const orv::location& at) noexcept : location_(at), notes_(nullptr) {
  backtrace_.capture();
}

exception::exception(const exception& other) noexcept
    : location_(other.location_), notes_(hidden::share(other.notes_)), backtrace_(other.backtrace_) {}

exception::exception(exception&& other) noexcept
    : location_(other.location_), notes_(other.notes_), backtrace_(other.backtrace_) {
  // The source must let go of the chain, or both destructors would release the same reference.
  other.notes_ = nullptr;
}

exception& exception::operator=(const exception& other) noexcept {
  if (this != &other) {
    hidden::note_chain* shared = hidden::share(other.notes_);
    hidden::release(notes_);
    notes_ = shared;
    location_ = other.location_;
    backtrace_ = other.backtrace_;
  }
  return *this;
}

exception& exception::operator=(exception&& other) noexcept {
  // Without this check, moving an object onto itself would release its notes and then clear the
  // pointer, losing them.
  if (this != &other) {
    hidden::release(notes_);
    notes_ = other.notes_;
    other.notes_ = nullptr;
    location_ = other.location_;
    backtrace_ = other.backtrace_;
  }
  return *this;
}

exception::~exception() {
  hidden::release(notes_);
}

const exception::note* exception::first_note() const noexcept {
  return notes_ != nullptr ? notes_->first : nullptr;
}

// Appends at the end, so notes read in the order they were added. Copies that already share a
// chain all see the new note; a copy made before the first note has no chain in common and does
// not.
void exception::add_note(const orv::location& at, string_const_ref text) noexcept {
  note* added = nullptr;
  try {
    // The note is completed before the chain is touched, so a failed allocation leaves the
    // existing notes as they were.
    added = new note{at, string(text), nullptr};
  } catch (...) {
    return;  // the exception goes on without this note
  }
  if (notes_ == nullptr) {
    notes_ = new (std::nothrow) hidden::note_chain;
    if (notes_ == nullptr) {
      delete added;
      return;
    }
    notes_->first = added;
    return;
  }
  // Points at the link to fill rather than at a note, so the walk ends on the empty link of the
  // last note.
  note** tail = &notes_->first;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = added;
}

// Works in two stages so that a failure costs as little text as possible. If the description or
// location fails, a fixed text replaces everything; if notes or frames fail, what was already
// written stays and a marker is added.
string exception::format() const noexcept {
  string out;
  try {
    what(out);
    out.append(" [");
    location_.append_to(out);
    out.append("]");
  } catch (...) {
    // Building the replacement text can itself throw, and an exception leaving this noexcept
    // function would end the program.
    try {
      out = string("<exception while getting description>");
    } catch (...) {
    }
    return out;
  }
  try {
    for (const note* n = first_note(); n != nullptr; n = n->next) {
      out.append_format("\n.. while %{} [%{}]", n->text, n->where.to_string());
    }
    // Frames: a frame equal to the one before only counts a recursion.
    const array<string> frames = backtrace_.format();
    // Counts the length of the current run of equal frames. For A, A, A, B the first A is printed,
    // the count reaches 3, and " (3 recursions)" is added just before B starts its line.
    i32 repeats = 0;
    for (i32 i = 0; i < frames.size(); ++i) {
      if (i > 0 && frames[i] == frames[i - 1]) {
        ++repeats;
        continue;
      }
      if (repeats > 1) out.append_format(" (%{} recursions)", repeats);
      out.append_format("\n.. from %{}", frames[i]);
      repeats = 1;
    }
    // The last run has no following frame to trigger its count, so it is closed here.
    if (repeats > 1) out.append_format(" (%{} recursions)", repeats);
  } catch (...) {
    try {
      out.append("\n.. <exception while getting description>");
    } catch (...) {
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// general_exception and the fixed-text exceptions

general_exception::general_exception(string_const_ref message)
    : message_(new hidden::message_block{{1}, string(message)}) {}

general_exception::general_exception(const general_exception& other) noexcept
    : exception(other), message_(hidden::share(other.message_)) {}

// Moving the base first is fine, because it changes only the base part and leaves message_ to be
// taken over here.
general_exception::general_exception(general_exception&& other) noexcept
    : exception(std::move(other)), message_(other.message_) {
  other.message_ = nullptr;
}

general_exception& general_exception::operator=(const general_exception& other) noexcept {
  if (this != &other) {
    exception::operator=(other);
    hidden::message_block* shared = hidden::share(other.message_);
    hidden::release(message_);
    message_ = shared;
  }
  return *this;
}

general_exception& general_exception::operator=(general_exception&& other) noexcept {
  if (this != &other) {
    exception::operator=(std::move(other));
    hidden::release(message_);
    message_ = other.message_;
    other.message_ = nullptr;
  }
  return *this;
}

general_exception::~general_exception() {
  hidden::release(message_);
}

string_const_ref general_exception::message() const noexcept {
  // The block is null once the exception has been moved from, and the message then reads as empty.
  return message_ != nullptr ? message_->text.ref() : string_const_ref();
}

string& general_exception::what(string& out) const {
  return out.append(message());
}

string& optional_is_null_exception::what(string& out) const {
  return out.append("Optional value is null");
}

string& out_of_memory_exception::what(string& out) const {
  return out.append("Out of memory");
}

namespace hidden {

// Chooses between three forms: unchanged text, text with single bytes escaped, or a wrapped hex
// dump. Bytes above 0x7E count as unprintable, so UTF-8 letters outside ASCII are escaped byte by
// byte.
string make_printable(string text) {
  const auto printable = [](unsigned char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\r';
  };
  i32 good = 0;
  for (const char c : text) good += printable(static_cast<unsigned char>(c)) ? 1 : 0;
  const i32 bad = text.size() - good;
  // Binary: fewer than 4 printable bytes, or more than three quarters not.
  if (good < 4 || static_cast<i64>(bad) * 4 > static_cast<i64>(text.size()) * 3) {
    string hex_text;
    hex::encode_append_wrapped(hex_text, bytes_of(text), 64, "\n", hex::upper);
    return hex_text;
  }
  if (bad == 0) return text;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  string escaped;
  // Each unprintable byte grows from one character to four, so this is the exact final size.
  escaped.reserve(text.size() + 3 * bad);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (printable(u)) {
      escaped.append(c, 1);
    } else {
      // The high half of the byte comes first: 0x1B becomes "<1B>".
      const char group[4] = {'<', kDigits[u >> 4], kDigits[u & 15], '>'};
      escaped.append(string_const_ref(group, 4));
    }
  }
  return escaped;
}

}  // namespace hidden
}  // namespace orv
