// orv_tar_writer.h: `orv::file_archive::tar::writer` packs named entries
// (files, byte sources, bytes, texts) into one gzip-compressed tar file,
// streaming: every byte passes through a 16 KiB input block, a deflate
// stream (gzip wrapper, level 6) and a 16 KiB output block, so no entry is
// ever held whole.
//
// Archive (after gunzip): per entry a 512-byte header, the data, zeros up to
// the next multiple of 512; then two 512-byte zero blocks. Header fields:
// name (the entry path's native text as UTF-8, "\" as "/", at most 99
// bytes), mode "0000600", owner and group "0000000", size and modification
// time as 11 octal digits (sizes up to 0x1FFFFFFFF bytes; one time for all
// entries: when the writing started), the checksum as 7 octal digits and a
// space, type "0"; every other byte 0 (no magic: the original tar format).
//
// States: 0 idle (entries may be added) -> 1 writing -> 2 finished or 3
// failed; each change posts the writer's notifier (the user prepares its
// notification there). write() writes on the calling thread;
// start_writing() runs the same work on a pool thread and changes the state
// on the loop thread when it is done. Destroying the writer cancels
// background writing before its next block.
// Failures are collected, not thrown: the specific error first, then
// GENERIC(3) "Failed to create archive." with the output path; the output
// file is removed (an existing file is never touched unless overwriting was
// asked for). Paths in messages are UTF-8 native text.
// Owns: its entries (and their sources) and, while writing, the output file.
// Thread: the writer belongs to one (loop) thread; the progress readers may
//   be called while a background writing is under way (they take the lock
//   of the shared information).
// Errors: none thrown for archive failures (see above); adding and starting
//   can throw on memory exhaustion.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_background_work.h"
#include "orv_critical_section.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_optional.h"
#include "orv_path.h"
#include "orv_serializer.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::file_archive::tar {

// One entry: its name in the archive and where its bytes come from.
struct writer_file_entry {
  enum class kind : u32 { file = 0, stream = 1, bytes = 2, text = 3, nothing = 4 };

  filesystem2::path name;
  kind source = kind::nothing;
  filesystem2::path file;          // kind::file
  auto_ptr<deserializer2> stream;  // kind::stream
  array<u8> bytes;                 // kind::bytes
  string text;                     // kind::text (its bytes, no terminator)
  u64 size = 0;                    // measured when the writing starts
};

class writer : noncopyable {
 public:
  static constexpr u32 idle = 0;
  static constexpr u32 writing = 1;
  static constexpr u32 finished = 2;
  static constexpr u32 failed = 3;

  // What the writing shares with its reader: progress, errors, entries.
  struct shared_info : noncopyable {
    hidden::critical_section lock;  // guards the fields below while writing
    filesystem2::path current_entry;
    u64 total = 0;      // uncompressed archive bytes the writing produces
    u64 processed = 0;  // uncompressed archive bytes produced so far
    u64 written = 0;    // compressed bytes handed to the output file
    array<writer_file_entry> entries;
    optional<filesystem2::path> output;
    u32 overwrite = 0;  // 1: replace an existing output file
    error_stack errors;
  };

  writer() = default;
  // Cancels background writing, then releases the entries.
  ~writer();

  // Appends an entry (idle only; otherwise the arguments are dropped).
  void add(filesystem2::path name, const filesystem2::path& file);
  void add(filesystem2::path name, deserializer2&& stream);
  void add(filesystem2::path name, array_const_ref<u8> bytes);
  void add(filesystem2::path name, string_const_ref text);

  // Writes the archive to `output` (none: the archive is produced and
  // dropped) on this thread; idle only. `overwrite` 1 replaces an existing
  // file; otherwise an existing file fails the writing.
  void write(const optional<filesystem2::path>& output, u32 overwrite);
  // The same on a pool thread; the state changes (and the notifier posts)
  // on this thread's message loop when it is done.
  void start_writing(const optional<filesystem2::path>& output, u32 overwrite);

  // In state 3, appends copies of the errors; otherwise leaves `out` alone.
  error_stack& errors(error_stack& out) const;

  u32 state() const noexcept { return state_; }
  u64 total() const;
  u64 processed() const;
  u64 written() const;
  filesystem2::path current_entry() const;
  // The notifier whose prepared message announces state changes.
  notifier& notifications() noexcept { return notifier_; }

 private:
  void add_entry(writer_file_entry&& entry);
  shared_info& info();
  void set_state(u32 next);

  u32 state_ = idle;
  notifier notifier_;
  shared_ptr<shared_info> info_;
  auto_ptr<hidden::background_work_launcher<void>> launcher_;
};

}  // namespace orv::file_archive::tar
