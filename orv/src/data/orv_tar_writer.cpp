/*
 * Packs the queued entries into tar records, compresses them with gzip and hands the result to an
 * output file, or drops it when no path is given. The public methods collect entries in a shared
 * block, and write_body() then does the work, either on the calling thread or from a background
 * launcher that keeps its own reference to that block. Within it, writing_state first measures
 * each entry, then moves bytes from an input source through one input block, the deflater and one
 * output block. Failures gather in the shared error stack, and the final state is read from
 * whether that stack is empty. The state only moves forward from idle, so one writer makes one
 * archive.
 */
#include "orv_tar_writer.h"

#include <cstring>
#include <utility>

#include "orv_filesystem2.h"
#include "orv_filesystem2_file.h"
#include "orv_format.h"
#include "orv_time.h"
#include "orv_zlib.h"

namespace orv::file_archive::tar {
namespace {

namespace file = filesystem2::file;
using context_type = background_work_context<void>;

// Size of both the input and the output block. The input block must hold at least a header (512
// bytes) and the two end blocks (1024 bytes), because both are built in it.
constexpr i32 block_size = 16384;
constexpr i32 record = 512;
// Eleven octal digits carry 33 bits, so the limit is 2^33 - 1 = 8589934591 bytes.
constexpr u64 largest_entry = 0x1FFFFFFFFull;  // 11 octal digits
// The name field is 100 bytes wide; stopping at 99 keeps a zero byte after the longest name.
constexpr i32 longest_name = 99;
constexpr u32 create_new_read_write = file::create_new | file::read_access | file::write_access;
constexpr u32 create_always_read_write = file::create_always | file::read_access | file::write_access;
constexpr u32 read_shared = file::open_existing | file::read_access | file::share_read;

// The path as UTF-8 native text, as messages show it.
string text_of(const filesystem2::path& path) {
  string out;
  return path.format(out, static_cast<u32>(path.components().size()));
}

void add_error(error_stack& errors, const location& at, i32 code, string_const_ref message) {
  errors.add(generic_error::domain(), code, at, message);
}

// ---------------------------------------------------------------------------
// Input sources: they deliver an entry's bytes; one with errors delivers
// nothing more.

class input_source {
 public:
  virtual ~input_source() = default;
  // Returns the number of bytes delivered, possibly fewer than asked for; 0 means the end. It can
  // be called again after the end and must then give 0 again, since write_entry() keeps asking
  // until its pending bytes are compressed.
  virtual u64 read(array_ref<u8> into) = 0;
  error_stack errors;
};

class input_file final : public input_source {
 public:
  explicit input_file(const filesystem2::path& path) {
    u32 code = 0;
    // A failed open is not thrown but left in `errors`; write_entry() looks there before each
    // read, so read() is not reached without an open file.
    file_ = file::open(path.to_wstring(), read_shared, code);
    if (code != 0) errors.add(file::open_result_base::domain(), static_cast<i32>(code), ORV_HERE, text_of(path));
  }
  u64 read(array_ref<u8> into) override { return file::read(file_, into.data(), static_cast<u32>(into.size())); }

 private:
  file::handle file_;
};

// Borrows the stream from the entry, which must outlive this object. A null stream counts as
// empty, matching the size 0 that prepare() gives it.
class input_stream final : public input_source {
 public:
  explicit input_stream(deserializer2* stream) noexcept : stream_(stream) {}
  u64 read(array_ref<u8> into) override { return stream_ != nullptr ? stream_->get().read(into) : 0; }

 private:
  deserializer2* stream_;
};

// Reads through a view without copying: the entry that owns the bytes must stay in place while
// this source exists.
class input_memory final : public input_source {
 public:
  explicit input_memory(array_const_ref<u8> bytes) noexcept : next_(bytes.data()), left_(bytes.size()) {}
  u64 read(array_ref<u8> into) override {
    const i32 n = left_ < into.size() ? left_ : into.size();
    // The test keeps memcpy away from the null pointer that an empty view may hold.
    if (n > 0) std::memcpy(into.data(), next_, static_cast<std::size_t>(n));
    next_ += n;
    left_ -= n;
    return static_cast<u64>(n);
  }

 private:
  const u8* next_;
  i32 left_;
};

auto_ptr<input_source> select_input_source(writer_file_entry& entry) {
  switch (entry.source) {
    case writer_file_entry::kind::file:
      return make_auto<input_file>(entry.file);
    case writer_file_entry::kind::stream:
      return make_auto<input_stream>(entry.stream.get());
    case writer_file_entry::kind::bytes:
      return make_auto<input_memory>(entry.bytes.ref());
    case writer_file_entry::kind::text:
      return make_auto<input_memory>(
          array_const_ref<u8>(reinterpret_cast<const u8*>(entry.text.data()), entry.text.size()));
    case writer_file_entry::kind::nothing:
      break;
  }
  return make_auto<input_memory>(array_const_ref<u8>());
}

// ---------------------------------------------------------------------------
// The output file: removed again unless the archive was completed.

class output_file {
 public:
  output_file(const filesystem2::path& path, u32 overwrite) : path_(path), native_(path.to_wstring()) {
    u32 code = 0;
    // Only the value 1 replaces an existing file; any other value takes the create-new mode. An
    // open error stays in `errors` and surfaces when write_output_block() has its first block to
    // store.
    file_ = file::open(native_, overwrite == 1 ? create_always_read_write : create_new_read_write, code);
    if (code != 0) errors.add(file::open_result_base::domain(), static_cast<i32>(code), ORV_HERE, text_of(path));
  }
  ~output_file() {
    // Without an open file there is nothing of ours to remove. This is what protects an existing
    // file that made the create-new open fail.
    if (!file_) return;
    // Best effort: a destructor has no one to report to, and an incomplete
    // file is removed whatever the close gave.
    static_cast<void>(file::close(file_));
    if (!completed) static_cast<void>(filesystem2::remove_file(native_));
  }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(array_const_ref<u8> bytes) {
    const u64 n = file::write(file_, bytes.data(), static_cast<u32>(bytes.size()));
    if (n < static_cast<u64>(bytes.size())) {
      add_error(errors, ORV_HERE, generic_error::subcomponent_failure,
                text_of(path_).append("\nPartial write; possibly out of disk space."));
    }
  }
  void finish() { file::set_end(file_); }

  error_stack errors;
  bool completed = false;

 private:
  filesystem2::path path_;
  wstring native_;
  file::handle file_;
};

// ---------------------------------------------------------------------------
// Header fields.

void put_octal(u8* field, i32 digits, u64 value) {
  // Fills from the last digit backwards, so the field is padded with leading zeros and higher bits
  // that do not fit are dropped. Size 1000 in 11 digits gives "00000001750".
  for (i32 i = digits - 1; i >= 0; --i) {
    field[i] = static_cast<u8>('0' + (value & 7));
    value >>= 3;
  }
}

// Fills a 512-byte header; false when the name is too long (its length in
// `name_length`).
bool build_header(u8* header, const filesystem2::path& name, u64 size, u64 time, i32& name_length) {
  std::memset(header, 0, record);
  string text = text_of(name);
  text.replace_all("\\", "/");
  name_length = text.size();
  if (name_length > longest_name) return false;
  std::memcpy(header, text.data(), static_cast<std::size_t>(text.size()));
  // Each literal has 7 digits, and the eighth byte copied is its terminating zero.
  std::memcpy(header + 100, "0000600", 8);
  std::memcpy(header + 108, "0000000", 8);
  std::memcpy(header + 116, "0000000", 8);
  put_octal(header + 124, 11, size & largest_entry);
  put_octal(header + 136, 11, time < largest_entry ? time : largest_entry);
  // The checksum is defined over the header with its own field read as spaces, so the spaces must
  // be in place, and every other field final, before the summing starts.
  std::memset(header + 148, ' ', 8);
  header[156] = '0';
  u32 sum = 0;
  for (i32 i = 0; i < record; ++i) sum += header[i];
  // Overwrites seven of the eight spaces and leaves the last one as the terminator. The sum is at
  // most 512 * 255 = 130560, so the mask cuts nothing off.
  put_octal(header + 148, 7, sum & 0x1FFFFF);
  return true;
}

// ---------------------------------------------------------------------------
// One writing: the two blocks, the deflate stream and the rules that move
// bytes between them.

class writing_state {
 public:
  writing_state(writer::shared_info& info, output_file* sink, context_type* context)
      : info_(info),
        sink_(sink),
        context_(context),
        input_(static_cast<u8*>(orv::hidden::allocate(block_size))),
        output_(static_cast<u8*>(orv::hidden::allocate(block_size))),
        deflate_({zlib::deflate_options::gzip_format, 6}) {
    const i64 now = time::unix_timestamp64::now().value;
    // A clock before 1970 would turn into a huge unsigned number, so it is clamped to 0.
    time_ = now > 0 ? static_cast<u64>(now) : 0;
  }
  ~writing_state() {
    // Both blocks have held entry data or its compressed form, so they are wiped before release;
    // the size must match the one allocated.
    orv::hidden::wipe_and_free(input_, block_size);
    orv::hidden::wipe_and_free(output_, block_size);
  }
  writing_state(const writing_state&) = delete;
  writing_state& operator=(const writing_state&) = delete;

  bool write_archive() {
    if (!prepare()) return false;
    for (writer_file_entry& entry : info_.entries) {
      auto_ptr<input_source> source = select_input_source(entry);
      if (!write_entry(entry, *source)) return false;
    }
    return finish();
  }

 private:
  // The lock is taken for each short update only, with file access and compression outside it, so
  // progress readers do not wait for them.
  void add_locked_error(const location& at, i32 code, string_const_ref message) {
    hidden::critical_section::scope held(info_.lock);
    add_error(info_.errors, at, code, message);
  }
  void copy_errors(const error_stack& from) {
    hidden::critical_section::scope held(info_.lock);
    info_.errors.append(from.entries());
  }
  void count_processed(u64 n) {
    hidden::critical_section::scope held(info_.lock);
    info_.processed += n;
  }
  // A direct write() passes no context and therefore cannot be cancelled.
  bool is_cancelled() { return context_ != nullptr && context_->is_cancelled(); }

  // Measures every entry before any byte is compressed, because a header carries its entry's size
  // ahead of the data. Also computes the total that `processed` reaches on success.
  bool prepare() {
    // Starts with the two end blocks, 2 * 512 bytes.
    u64 total = 1024;
    for (writer_file_entry& entry : info_.entries) {
      u64 size = 0;
      switch (entry.source) {
        case writer_file_entry::kind::file: {
          const file::basic_open_result<u64> measured = file::size_of(entry.file.to_wstring());
          if (measured.code != 0) return false;
          size = measured.result;
          break;
        }
        case writer_file_entry::kind::stream:
          size = entry.stream ? entry.stream->get().remaining() : 0;
          break;
        case writer_file_entry::kind::bytes:
          size = static_cast<u64>(entry.bytes.size());
          break;
        case writer_file_entry::kind::text:
          size = static_cast<u64>(entry.text.size());
          break;
        case writer_file_entry::kind::nothing:
          return false;
      }
      if (size > largest_entry) {
        add_locked_error(ORV_HERE, generic_error::syntax_error,
                         text_of(entry.name)
                             .append_format("\nThe archive entry is too long (%{} bytes; the limit is %{} bytes)", size,
                                            largest_entry));
        return false;
      }
      entry.size = size;
      // Header plus data rounded up to whole records. An entry of 1000 bytes adds 512 + (1511 /
      // 512) * 512 = 512 + 1024 = 1536, so an archive of just that entry totals 2560.
      total += record + (size + record - 1) / record * record;
    }
    // The total is published only once all entries are measured; until then readers see 0.
    hidden::critical_section::scope held(info_.lock);
    info_.total = total;
    return true;
  }

  bool write_entry(const writer_file_entry& entry, input_source& source) {
    {
      hidden::critical_section::scope held(info_.lock);
      info_.current_entry = entry.name;
      // The header is counted here, as it does not come through the source; the data and padding
      // are counted where they enter the input block.
      info_.processed += record;
    }
    i32 name_length = 0;
    // The header is built straight into the input block, which is free at this point: the previous
    // entry ended with no pending bytes.
    if (!build_header(input_, entry.name, entry.size, time_, name_length)) {
      add_locked_error(ORV_HERE, generic_error::syntax_error,
                       text_of(entry.name)
                           .append_format("\nThe archive entry name is too long  (%{} bytes; the limit is %{} bytes)",
                                          name_length, longest_name));
      return false;
    }
    pending_start_ = 0;
    pending_end_ = record;
    u64 data = 0;
    for (;;) {
      if (is_cancelled()) return false;
      // Refills whenever there is room: the unread remainder moves to the front and the source
      // fills the rest. On the first pass 512 header bytes are pending, so up to 15872 data bytes
      // are read. A completely full block is compressed first.
      if (pending_end_ - pending_start_ < block_size) {
        std::memmove(input_, input_ + pending_start_, static_cast<std::size_t>(pending_end_ - pending_start_));
        pending_end_ -= pending_start_;
        pending_start_ = 0;
        u64 n = 0;
        // A source that failed earlier is not read; its errors end the entry just below.
        if (source.errors.empty()) n = source.read(array_ref<u8>(input_ + pending_end_, block_size - pending_end_));
        if (!source.errors.empty()) {
          copy_errors(source.errors);
          return false;
        }
        count_processed(n);
        data += n;
        pending_end_ += static_cast<i32>(n);
        // Needs both an exhausted source and an empty block. A read of 0 while bytes are still
        // pending only leads to another compression step.
        if (pending_end_ == 0) break;  // the data is complete
      }
      if (!compress_step()) return false;
    }
    // The header with the measured size has already gone into the deflater and cannot be changed,
    // so a source that delivers more or fewer bytes than measured fails the whole archive.
    if (data != entry.size) {
      add_locked_error(ORV_HERE, generic_error::subcomponent_failure,
                       text_of(entry.name).append("\nInput data size mismatch."));
      return false;
    }
    // For 1000 bytes the remainder is 488 and the padding 24. A multiple of 512, including 0,
    // yields 512 here, which means that no padding is needed.
    const i32 padding = record - static_cast<i32>(data % record);
    return padding == record || compress_zeros(padding);
  }

  // Compresses `count` zero bytes (padding, the end blocks).
  bool compress_zeros(i32 count) {
    std::memset(input_, 0, static_cast<std::size_t>(count));
    pending_start_ = 0;
    pending_end_ = count;
    count_processed(static_cast<u64>(count));
    while (pending_start_ < pending_end_) {
      if (is_cancelled() || !compress_step()) return false;
    }
    return true;
  }

  // One deflate call from the pending input into the output block, which is
  // written when it is full or the call made no progress.
  bool compress_step() {
    array_const_ref<u8> in(input_ + pending_start_, pending_end_ - pending_start_);
    array_ref<u8> out(output_ + output_used_, block_size - output_used_);
    const i32 in_before = in.size();
    const i32 out_before = out.size();
    if (deflate_.process(in, out) == zlib::deflater::failed) {
      hidden::critical_section::scope held(info_.lock);
      deflate_.append_errors(info_.errors);
      return false;
    }
    // process() shortens both views by what it consumed and produced, so the differences in size
    // move the positions. Input it did not take stays pending for the next call.
    pending_start_ += in_before - in.size();
    output_used_ += out_before - out.size();
    const bool progress = in.size() != in_before || out.size() != out_before;
    // A part-filled output block is kept across calls and entries, so small entries share a block.
    // With 16000 bytes used, a call that adds 384 fills the block and has it written.
    if (output_used_ < block_size && progress) return true;
    return write_output_block();
  }

  bool write_output_block() {
    if (output_used_ == 0) return true;
    if (sink_ != nullptr) {
      if (sink_->errors.empty() && !sink_->completed) {
        sink_->write(array_const_ref<u8>(output_, output_used_));
      }
      // Catches both a failed write just above and an open error left by the constructor.
      if (!sink_->errors.empty()) {
        copy_errors(sink_->errors);
        return false;
      }
    }
    hidden::critical_section::scope held(info_.lock);
    // Counts the block even without an output file, so `written` gives the compressed size of a
    // dropped archive too.
    info_.written += static_cast<u64>(output_used_);
    output_used_ = 0;
    return true;
  }

  bool finish() {
    // The two end blocks, written as four quarters of the input block at most.
    if (!compress_zeros(2 * record)) return false;
    // The deflater may still hold more data than fits in one block, so it is asked again, with an
    // emptied block, until it reports the end of the stream.
    for (;;) {
      array_ref<u8> out(output_ + output_used_, block_size - output_used_);
      const i32 out_before = out.size();
      const u32 state = deflate_.finish(out);
      if (state == zlib::deflater::failed) {
        hidden::critical_section::scope held(info_.lock);
        deflate_.append_errors(info_.errors);
        return false;
      }
      output_used_ += out_before - out.size();
      if (!write_output_block()) return false;
      if (state == zlib::deflater::finished) break;
    }
    if (sink_ != nullptr && sink_->errors.empty()) {
      sink_->finish();
      // Set only after the last block is stored; on every earlier exit the output file's
      // destructor still removes the file.
      if (sink_->errors.empty()) sink_->completed = true;
    }
    return true;
  }

  writer::shared_info& info_;
  output_file* sink_;
  context_type* context_;
  u8* input_;
  u8* output_;
  i32 pending_start_ = 0;  // the input block's bytes not yet compressed
  // Bytes [pending_start_, pending_end_) of the input block are waiting to be compressed.
  i32 pending_end_ = 0;
  i32 output_used_ = 0;
  u64 time_ = 0;
  zlib::deflater deflate_;
};

// The writing as a whole: opening the output, writing, and the closing
// error; exceptions of the file calls are failures too.
void write_body(writer::shared_info& info, context_type* context) {
  bool written = false;
  try {
    // Declared before the state, which keeps a raw pointer to it and so must be destroyed first.
    // Leaving the try block closes the file, and removes an incomplete one, before the closing
    // error is added.
    auto_ptr<output_file> sink;
    if (info.output.has_value()) sink = make_auto<output_file>(*info.output, info.overwrite);
    writing_state state(info, sink.get(), context);
    written = state.write_archive();
    if (written && context != nullptr) context->set_succeeded();
  } catch (const exception& failure) {
    string message;
    failure.what(message);
    hidden::critical_section::scope held(info.lock);
    add_error(info.errors, ORV_HERE, generic_error::subcomponent_failure, message);
    written = false;
  }
  // Every unsuccessful end, cancellation included, must add an error here: write() and the
  // completion message recognise failure only by a non-empty error stack.
  if (!written) {
    string message("Failed to create archive.");
    if (info.output.has_value()) message.append("\n").append(text_of(*info.output));
    hidden::critical_section::scope held(info.lock);
    add_error(info.errors, ORV_HERE, generic_error::subcomponent_failure, message);
  }
}

}  // namespace

writer::~writer() {
  launcher_.reset();  // cancels background writing before the entries go
}

writer::shared_info& writer::info() {
  // Created on first use; until then the readers below return 0 or an empty path.
  if (!info_) info_ = orv::make_shared<shared_info>();
  return *info_;
}

void writer::add_entry(writer_file_entry&& entry) {
  // Entries are read without the lock during the writing, so the list must not change once the
  // state has left idle.
  if (state_ != idle) return;
  info().entries.push_back(std::move(entry));
}

void writer::add(filesystem2::path name, const filesystem2::path& file) {
  writer_file_entry entry;
  entry.name = std::move(name);
  entry.source = writer_file_entry::kind::file;
  entry.file = file;
  add_entry(std::move(entry));
}

void writer::add(filesystem2::path name, deserializer2&& stream) {
  writer_file_entry entry;
  entry.name = std::move(name);
  entry.source = writer_file_entry::kind::stream;
  entry.stream = make_auto<deserializer2>(std::move(stream));
  add_entry(std::move(entry));
}

void writer::add(filesystem2::path name, array_const_ref<u8> bytes) {
  writer_file_entry entry;
  entry.name = std::move(name);
  entry.source = writer_file_entry::kind::bytes;
  entry.bytes.assign(bytes);
  add_entry(std::move(entry));
}

void writer::add(filesystem2::path name, string_const_ref text) {
  writer_file_entry entry;
  entry.name = std::move(name);
  entry.source = writer_file_entry::kind::text;
  entry.text = text;
  add_entry(std::move(entry));
}

void writer::set_state(u32 next) {
  if (next == state_) return;
  // Stored before the post, so whoever receives the notification sees the new state.
  state_ = next;
  notifier_.post();
}

void writer::write(const optional<filesystem2::path>& output, u32 overwrite) {
  if (state_ != idle) return;
  set_state(writing);
  shared_info& shared = info();
  // No lock is needed: the work that reads these two fields has not started yet.
  shared.output = output;
  shared.overwrite = overwrite;
  write_body(shared, nullptr);
  bool failures = false;
  {
    hidden::critical_section::scope held(shared.lock);
    failures = !shared.errors.empty();
  }
  set_state(failures ? failed : finished);
}

void writer::start_writing(const optional<filesystem2::path>& output, u32 overwrite) {
  if (state_ != idle) return;
  set_state(writing);
  shared_info& shared = info();
  shared.output = output;
  shared.overwrite = overwrite;
  // The work holds its own reference, so the shared block lives as long as the work needs it,
  // independently of the writer.
  shared_ptr<shared_info> kept = info_;
  launcher_ = hidden::background_work_launcher<void>::start(
      [kept](context_type& context) { write_body(*kept, &context); }, ORV_HERE);
  // The message captures the bare `this`, so it must not run after the writer is gone; the
  // destructor drops the launcher first for that reason.
  launcher_->set_completion(make_fun_message(ORV_HERE, [this] {
    bool failures = false;
    {
      hidden::critical_section::scope held(info_->lock);
      failures = !info_->errors.empty();
    }
    set_state(failures ? failed : finished);
  }));
}

error_stack& writer::errors(error_stack& out) const {
  // Errors gathered while the writing is still under way are not shown until the state becomes
  // failed.
  if (state_ != failed || !info_) return out;
  hidden::critical_section::scope held(info_->lock);
  out.append(info_->errors.entries());
  return out;
}

u64 writer::total() const {
  if (!info_) return 0;
  hidden::critical_section::scope held(info_->lock);
  return info_->total;
}

u64 writer::processed() const {
  if (!info_) return 0;
  hidden::critical_section::scope held(info_->lock);
  return info_->processed;
}

u64 writer::written() const {
  if (!info_) return 0;
  hidden::critical_section::scope held(info_->lock);
  return info_->written;
}

filesystem2::path writer::current_entry() const {
  if (!info_) return {};
  hidden::critical_section::scope held(info_->lock);
  return info_->current_entry;
}

}  // namespace orv::file_archive::tar
