/*
 * Loads a ZIP directory into entry records and unpacks entries through the decoder. Opening works
 * from the back: the end record gives the directory's offset, the directory gives the entries, and
 * an entry leads to its local header, behind which the data lies. Reads seek to an absolute
 * position first, so no step depends on where an earlier one left the source. A non-null source_
 * marks the archive as open, and a load that returns false closes it again. Unpacking into a
 * folder makes one pass that checks names and a second that writes.
 */
#include "orv_zip.h"

#include <utility>

#include "orv_array.h"
#include "orv_ascii.h"
#include "orv_charset.h"
#include "orv_exception.h"
#include "orv_filesystem2.h"
#include "orv_filesystem2_file.h"
#include "orv_word_access.h"

namespace orv::zip {
namespace {

constexpr u32 end_signature = 0x06054b50;
constexpr u32 directory_signature = 0x02014b50;
constexpr u32 local_signature = 0x04034b50;
// The three sizes count the bytes after the 4-byte signature. For the end record that is four u16,
// two u32 and one u16, 8 + 8 + 2 = 18; a size must change together with the fields parsed from it.
constexpr i32 end_fixed_size = 18;
constexpr i32 directory_fixed_size = 42;
constexpr i32 local_fixed_size = 26;
constexpr u32 largest_compressed_size = 0x7fffffff;  // what one array can hold
constexpr i32 scan_chunk = 4096;

// Little-endian fields of a record read into memory.
class fields {
 public:
  // Knows no length: the buffer must hold every field that is then read, and the calls must follow
  // the stored order.
  explicit fields(const u8* bytes) noexcept : at_(bytes) {}
  u16 u16_le() noexcept {
    const u16 value = orv::hidden::load_le16(at_);
    at_ += 2;
    return value;
  }
  u32 u32_le() noexcept {
    const u32 value = orv::hidden::load_le32(at_);
    at_ += 4;
    return value;
  }

 private:
  const u8* at_;
};

u32 signature_at(const u8* bytes) noexcept {
  return fields(bytes).u32_le();
}

array_ref<u8> bytes_of(string& text) noexcept {
  return array_ref<u8>(reinterpret_cast<u8*>(text.data()), text.size());
}

// Hands decoded bytes to a sink, which must take all of them.
class sink_adapter final : public hidden::output_sink {
 public:
  explicit sink_adapter(serializer& sink) noexcept : sink_(sink) {}
  bool accept(array_const_ref<u8> bytes) override { return sink_.write(bytes) == static_cast<u64>(bytes.size()); }

 private:
  serializer& sink_;
};

template <class Reader>
bool read_text(Reader& reader, i64 position, i32 length, string& out) {
  out.resize(length);
  return length == 0 || reader(position, bytes_of(out));
}

// The position of the last end signature, scanning backwards in chunks; -1
// when there is none.
template <class Reader>
i64 find_end_signature(Reader& read_at, i64 size) {
  // The 3 extra bytes let a signature that starts at a chunk's last position be seen whole. For
  // size 10000 the first round covers starts 9996 down to 5901 and reads 4099 bytes, exactly the
  // buffer; the next begins at 5900, so no start is skipped or tested twice.
  u8 buffer[scan_chunk + 3];
  i64 high = size - 4;  // the last position a signature can start at
  while (high >= 0) {
    const i64 low = high >= scan_chunk - 1 ? high - (scan_chunk - 1) : 0;
    const i32 bytes = static_cast<i32>(high - low) + 4;
    if (!read_at(low, array_ref<u8>(buffer, bytes))) return -1;
    for (i64 p = high; p >= low; --p) {
      if (signature_at(buffer + (p - low)) == end_signature) return p;
    }
    high = low - 1;
  }
  return -1;
}

}  // namespace

// Seeks to the position (which the source must confirm) and reads exactly
// out.size() bytes, looping over short reads.
bool archive::read_at(i64 position, array_ref<u8> out) {
  seekable* seeker = source_->seekable();
  if (seeker->seek_set(position) != position) return false;
  i32 done = 0;
  while (done < out.size()) {
    const u64 n = source_->read(array_ref<u8>(out.data() + done, out.size() - done));
    // A read of 0 bytes is a failure; without this test a source at its end would be asked for
    // ever.
    if (n == 0) return false;
    done += static_cast<i32>(n);
  }
  return true;
}

bool is_safe_name(string_const_ref name) noexcept {
  if (name.empty() || name[0] == '/') return false;
  if (name.size() >= 2 && name[1] == ':' && ascii::is_alpha(name[0])) return false;
  i32 component_start = 0;
  // Runs one step past the last character so that the final component is tested as well: in "a/.."
  // the step at i = 4 finds a component of length 2 starting at 2, both dots, and refuses it.
  for (i32 i = 0; i <= name.size(); ++i) {
    if (i < name.size()) {
      const char c = name[i];
      if (c == '\0' || c == '\\') return false;
      if (c != '/') continue;
    }
    if (i - component_start == 2 && name[component_start] == '.' && name[component_start + 1] == '.') return false;
    component_start = i + 1;
  }
  return true;
}

archive::~archive() {
  close();
}

// Both open() calls come through here, so a password has to be set after opening, and entry
// pointers taken earlier are no longer valid.
void archive::close() {
  // Cleared before the owned file goes, because it may point at that very object.
  source_ = nullptr;
  owned_file_.reset();
  end_.reset();
  entries_.clear();
  password_ = string();
}

bool archive::open(const filesystem2::path& file) {
  close();
  u32 code = 0;
  filesystem2::file::handle opened = filesystem2::file::open(file.to_wstring(), 22, code);
  if (code != 0) return false;
  auto stream = make_auto<filesystem2::file::deserializer_<filesystem2::file::handle>>(std::move(opened));
  deserializer& source = *stream;
  // This call closes the archive first and would destroy a stream already stored in owned_file_,
  // so ownership is handed over only after it succeeds. The object stays at the same address, so
  // source_ remains valid.
  if (!open(source)) return false;
  owned_file_.reset(stream.release());
  return true;
}

bool archive::open(deserializer& source) {
  close();
  if (source.seekable() == nullptr) return false;
  source_ = &source;
  bool loaded = false;
  try {
    loaded = read_directory();
  } catch (const exception&) {
    loaded = false;  // a failing seek or read of the source
  }
  if (!loaded) close();
  return loaded;
}

bool archive::read_directory() {
  auto source = [this](i64 position, array_ref<u8> out) { return read_at(position, out); };
  const i64 size = source_->seekable()->seek_end(0);
  if (size < 4) return false;
  const i64 at = find_end_signature(source, size);
  if (at <= 0) return false;

  u8 fixed[directory_fixed_size];
  if (!source(at + 4, array_ref<u8>(fixed, end_fixed_size))) return false;
  auto record = make_auto<end_record>();
  fields f(fixed);
  record->disk_number = f.u16_le();
  record->directory_disk = f.u16_le();
  record->entries_on_disk = f.u16_le();
  record->total_entries = f.u16_le();
  record->directory_size = f.u32_le();
  record->directory_offset = f.u32_le();
  const u16 comment_length = f.u16_le();
  if (!read_text(source, at + 4 + end_fixed_size, comment_length, record->comment)) return false;
  if (record->disk_number != 0 || record->directory_disk != 0 || record->entries_on_disk != record->total_entries) {
    return false;
  }

  i64 position = record->directory_offset;
  for (u32 n = 0; n < record->total_entries; ++n) {
    u8 signature[4];
    if (!source(position, array_ref<u8>(signature, 4)) || signature_at(signature) != directory_signature) {
      return false;
    }
    if (!source(position + 4, array_ref<u8>(fixed, directory_fixed_size))) return false;
    position += 4 + directory_fixed_size;
    auto e = make_auto<entry>();
    fields d(fixed);
    e->version_made_by = d.u16_le();
    e->version_needed = d.u16_le();
    e->flags = d.u16_le();
    e->method = d.u16_le();
    e->modification_time = d.u16_le();
    e->modification_date = d.u16_le();
    e->crc32 = d.u32_le();
    e->compressed_size = d.u32_le();
    e->uncompressed_size = d.u32_le();
    e->name_length = d.u16_le();
    e->extra_length = d.u16_le();
    e->comment_length = d.u16_le();
    e->disk_number_start = d.u16_le();
    e->internal_attributes = d.u16_le();
    e->external_attributes = d.u32_le();
    e->local_header_offset = d.u32_le();
    if (!read_text(source, position, e->name_length, e->name)) return false;
    // The extra field is skipped, not read. With 46 bytes of signature and fixed fields, a name of
    // 8, an extra field of 4 and no comment, the next header is expected 58 bytes after this one.
    position += e->name_length + e->extra_length;
    if (!read_text(source, position, e->comment_length, e->comment)) return false;
    position += e->comment_length;
    entries_.push_back(std::move(e));
  }
  end_ = std::move(record);
  return true;
}

bool archive::extract(const entry& which, serializer& sink) {
  if (source_ == nullptr) return false;
  try {
    return extract_entry(which, sink);
  } catch (const exception&) {
    return false;  // a failing source or sink
  }
}

bool archive::extract_entry(const entry& which, serializer& sink) {
  // The first limit keeps the later cast of compressed_size to i32 from going negative.
  if (which.compressed_size > largest_compressed_size || which.uncompressed_size > sink.remaining()) return false;
  if (which.method != 0 && which.method != 8) return false;
  if (which.is_encrypted() && password_.empty()) return false;

  auto source = [this](i64 position, array_ref<u8> out) { return read_at(position, out); };
  u8 fixed[4 + local_fixed_size];
  const i64 header_at = which.local_header_offset;
  if (!source(header_at, array_ref<u8>(fixed, sizeof fixed)) || signature_at(fixed) != local_signature) {
    return false;
  }
  local_header local;
  fields f(fixed + 4);
  local.version_needed = f.u16_le();
  local.flags = f.u16_le();
  local.method = f.u16_le();
  local.modification_time = f.u16_le();
  local.modification_date = f.u16_le();
  local.crc32 = f.u32_le();
  local.compressed_size = f.u32_le();
  local.uncompressed_size = f.u32_le();
  local.name_length = f.u16_le();
  local.extra_length = f.u16_le();
  if (!read_text(source, header_at + sizeof fixed, local.name_length, local.name)) return false;
  // The lengths are those of the local header, since its extra field may differ from the one in
  // the directory. A header at 1000 with a name of 8 and an extra field of 28 puts the data at
  // 1000 + 30 + 8 + 28 = 1066.
  const i64 data_at = header_at + static_cast<i64>(sizeof fixed) + local.name_length + local.extra_length;

  // The claimed size must lie inside the file before it is allocated.
  const i64 size = source_->seekable()->seek_end(0);
  if (data_at > size || which.compressed_size > size - data_at) return false;
  array<u8> data;
  data.resize(static_cast<i32>(which.compressed_size));
  if (!data.empty() && !source(data_at, data.ref())) return false;

  sink_adapter output(sink);
  hidden::decoder decoding(
      data.ref(), which.method == 0 ? hidden::decoder::method::stored : hidden::decoder::method::deflated, output);
  if (which.is_encrypted()) {
    // Changes the bytes of data in place and must come before run(), which would otherwise decode
    // the encrypted bytes.
    decoding.decrypt(array_const_ref<u8>(reinterpret_cast<const u8*>(password_.data()), password_.size()));
  }
  const bool decoded = decoding.run();
  return decoded && decoding.crc32() == which.crc32;
}

bool archive::extract_to_folder(string_const_ref prefix, const filesystem2::path& folder) {
  if (source_ == nullptr) return false;
  // Every name that will become a path is checked before anything is made.
  for (const entry* e : entries_) {
    const string_const_ref name = e->name.ref();
    if (name.size() < prefix.size() || !(name.sub(0, prefix.size()) == prefix)) continue;
    if (name.size() == prefix.size()) continue;  // the folder itself
    // The name is judged without the prefix because only this part becomes a path: "docs/a.txt"
    // with prefix "docs/" is checked as "a.txt".
    if (!is_safe_name(name.sub(prefix.size()))) return false;
  }
  for (const entry* e : entries_) {
    const string_const_ref name = e->name.ref();
    // Chooses the same entries as the first loop, written as one test. The two must stay equal, or
    // a name that was not checked could become a path.
    if (name.size() <= prefix.size() || !(name.sub(0, prefix.size()) == prefix)) continue;
    filesystem2::path target = folder;
    string_const_ref rest = name.sub(prefix.size());
    while (!rest.empty()) {
      i32 slash = 0;
      while (slash < rest.size() && rest[slash] != '/') ++slash;
      const string_const_ref component = rest.sub(0, slash);
      if (!component.empty() && !(component == string_const_ref("."))) {
        wstring wide;
        charset::append_utf8_to_wstring(wide, component);
        target = std::move(target) / wide;
      }
      // For the last component slash equals rest.size(), so this starts one past the end; sub()
      // has to answer with an empty ref for the loop to finish.
      rest = rest.sub(slash + 1);
    }
    u32 code = 0;
    if (name[name.size() - 1] == '/') {
      filesystem2::create_folders(target, &code);
      if (code != 0) return false;
      continue;
    }
    filesystem2::create_parent_folders(target, &code);
    if (code != 0) return false;
    const wstring native = target.to_wstring();
    bool written = false;
    {
      // The block ends the lives of sink and handle, in that order, before the file may be removed
      // below.
      filesystem2::file::handle file = filesystem2::file::open(native, 9, code);
      if (code != 0) return false;
      filesystem2::file::serializer_<filesystem2::file::handle&> sink(file);
      written = extract(*e, sink);
    }
    if (!written) {
      // The extraction already failed; a partial file that cannot be removed
      // changes nothing about that answer.
      static_cast<void>(filesystem2::remove_file(native));
      // Files and folders made for earlier entries stay on disk.
      return false;
    }
  }
  return true;
}

}  // namespace orv::zip
