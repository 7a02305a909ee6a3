/*
 * Implements exceptions that can be copied without allocating, together with the helpers that
 * raise them and the assertion failure path. Notes and message text live in heap blocks with
 * atomic reference counts; copying an exception takes another reference, moving hands the
 * reference over, and the last release deletes the block. Location and backtrace are copied by
 * value. A failed assertion bypasses all this: it writes straight to standard error and aborts.
 */
#include "orv_exception.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "orv_assert.h"

namespace orv {

namespace hidden {

// A list of notes shared by copies of an exception. The count starts at 1 for the exception that
// creates the chain, and the chain owns its notes.
struct note_chain {
  std::atomic<i32> count{1};
  exception::note* first = nullptr;
};

struct message_block {
  std::atomic<i32> count{1};
  string text;
};

namespace {

// Relaxed order is enough for taking a reference, because the caller already holds one that keeps
// the chain alive. Null, meaning no notes yet, passes through.
note_chain* share(note_chain* chain) noexcept {
  if (chain != nullptr) chain->count.fetch_add(1, std::memory_order_relaxed);
  return chain;
}

// fetch_sub() returns the count before the decrement, so a result above 1 means other holders
// remain. The acquire-release order makes the other holders' earlier writes visible to the thread
// that deletes.
void release(note_chain* chain) noexcept {
  if (chain == nullptr || chain->count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  exception::note* note = chain->first;
  while (note != nullptr) {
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
  // write() may take just part of the text, so the loop goes on from the first unwritten byte. A
  // result of zero or less ends it, which also rules out spinning without progress.
  while (length > 0) {
    const ssize_t written = ::write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

// Uses stack buffers and direct writes, with no string or other heap allocation, so that the
// report does not depend on a working heap.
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
  static constexpr char kDigits[] = "0123456789abcdef";
  // A zero frame marks the end of the trace. Other frames become 16 zero-padded digits, highest
  // four bits first: 0x1234 gives "0x0000000000001234". The buffer has no terminator, hence the
  // explicit length 18.
  for (const u64 frame : frames) {
    if (frame == 0) break;
    char text[18] = {'0', 'x'};
    for (int i = 0; i < 16; ++i) text[2 + i] = kDigits[(frame >> (60 - 4 * i)) & 0xf];
    lines.emplace_back(string_const_ref(text, 18));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// exception

exception::exception() noexcept : notes_(nullptr) {
  backtrace_.capture();
}

exception::exception(const exception& other) noexcept
    : location_(other.location_), notes_(hidden::share(other.notes_)), backtrace_(other.backtrace_) {}

exception::exception(exception&& other) noexcept
    : location_(other.location_), notes_(other.notes_), backtrace_(other.backtrace_) {
  // The reference has changed hands without touching the count; clearing the source keeps its
  // destructor from releasing it a second time.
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

// Adding a note is best effort: when memory runs out the exception stays as it was. The chain is
// shared, so a note added to an existing chain also shows in the copies that hold it, while a
// chain created here is unknown to copies made earlier.
void exception::add_note(const orv::location& at, string_const_ref text) noexcept {
  note* added = nullptr;
  try {
    added = new note{at, string(text), nullptr};
  } catch (...) {
    return;  // the exception goes on without this note
  }
  if (notes_ == nullptr) {
    // The non-throwing form is needed because this runs outside the try block in a noexcept
    // method; the finished note is deleted by hand when it has no chain to join.
    notes_ = new (std::nothrow) hidden::note_chain;
    if (notes_ == nullptr) {
      delete added;
      return;
    }
    notes_->first = added;
    return;
  }
  // Walking to the terminating null link keeps notes in the order they were added, starting from
  // first_note().
  note** tail = &notes_->first;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = added;
}

// ---------------------------------------------------------------------------
// general_exception and the fixed-text exceptions

general_exception::general_exception(string_const_ref message)
    : message_(new hidden::message_block{{1}, string(message)}) {}

general_exception::general_exception(const general_exception& other) noexcept
    : exception(other), message_(hidden::share(other.message_)) {}

// The cast moves just the base part, so `other.message_` is still intact when it is read next.
general_exception::general_exception(general_exception&& other) noexcept
    : exception(static_cast<exception&&>(other)), message_(other.message_) {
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
    exception::operator=(static_cast<exception&&>(other));
    hidden::release(message_);
    message_ = other.message_;
    other.message_ = nullptr;
  }
  return *this;
}

general_exception::~general_exception() {
  hidden::release(message_);
}

// A moved-from exception has no block and yields an empty text. Otherwise the result points into
// the shared block and is valid while some exception still holds it.
string_const_ref general_exception::message() const noexcept {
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

}  // namespace orv
