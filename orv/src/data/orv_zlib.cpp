/*
 * Feeds caller-lent buffers through zlib one call at a time. Both classes keep a z_stream built in
 * raw bytes inside the object; a working call points it at the caller's views, runs zlib and then
 * shrinks the views by what zlib used. The set-up result decides whether zlib's end function may
 * run and which error append_errors() reports, while the state decides whether a call does
 * anything. A caller has to pass all input through process() before finish(), which lends zlib no
 * input.
 */
#include "orv_zlib.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "orv_format.h"

namespace orv::zlib {
namespace {

// clear() builds a z_stream inside these bytes, so a larger or more strictly aligned record would
// overrun the storage or sit misaligned in it.
static_assert(sizeof(z_stream) <= sizeof(hidden::stream_storage) &&
                  alignof(z_stream) <= alignof(hidden::stream_storage),
              "zlib's stream record no longer fits its storage");

z_stream& stream_of(hidden::stream_storage& storage) noexcept {
  return *std::launder(reinterpret_cast<z_stream*>(storage.bytes));
}

// A cleared record: zlib's default allocator, no input or output.
z_stream& clear(hidden::stream_storage& storage) noexcept {
  std::memset(storage.bytes, 0, sizeof storage.bytes);
  return *::new (static_cast<void*>(storage.bytes)) z_stream{};
}

void record(error_stack& errors, const location& at, string_const_ref function, int result, const z_stream& stream) {
  string note = format("ZLIB(%{}): %{}; %{}", result, function, string_const_ref(stream.msg));
  errors.add(generic_error::domain(), generic_error::subcomponent_failure, at, note);
}

void append_setup_error(error_stack& stack, const location& at, string_const_ref function, int result) {
  stack.add(generic_error::domain(), generic_error::subcomponent_failure, at,
            format("ZLIB(%{}): %{}", result, function));
}

// Points the stream at the views; zlib counts in unsigned ints.
void load(z_stream& stream, const u8* in, i32 in_size, u8* out, i32 out_size) noexcept {
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(in_size);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(out_size);
}

void advance(array_const_ref<u8>& input, const z_stream& stream) noexcept {
  // With 100 bytes lent and 30 left in avail_in, 70 were consumed and the view drops its first 70.
  const i32 consumed = input.size() - static_cast<i32>(stream.avail_in);
  input = input.sub(consumed);
}

void advance(array_ref<u8>& output, const z_stream& stream) noexcept {
  const i32 left = static_cast<i32>(stream.avail_out);
  output = array_ref<u8>(output.data() + (output.size() - left), left);
}

}  // namespace

// Starting with a result other than Z_OK keeps reset() from calling deflateEnd on a stream that
// was never set up.
deflater::deflater(const deflate_options& options) : state_(failed), setup_result_(-1), options_(options) {
  clear(stream_);
  reset();
}

deflater::~deflater() {
  if (setup_result_ == Z_OK) deflateEnd(&stream_of(stream_));
}

void deflater::reset() {
  errors_ = error_stack();
  // The old stream must end before clear() wipes the pointer to zlib's working memory, which would
  // otherwise leak.
  if (setup_result_ == Z_OK) deflateEnd(&stream_of(stream_));
  z_stream& stream = clear(stream_);
  // 15 means a 32 KiB window in the zlib wrapper; adding 16 selects the gzip wrapper, hence 31.
  const int window_bits = options_.format == deflate_options::gzip_format ? 31 : 15;
  setup_result_ = deflateInit2(&stream, options_.level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  state_ = setup_result_ == Z_OK ? compressing : failed;
}

u32 deflater::process(array_const_ref<u8>& input, array_ref<u8>& output) {
  if (state_ != compressing) return state_;
  z_stream& stream = stream_of(stream_);
  load(stream, input.data(), input.size(), output.data(), output.size());
  const int result = deflate(&stream, Z_NO_FLUSH);
  // Z_BUF_ERROR only says that no progress was possible with this input and room, so the stream
  // stays usable.
  if (result != Z_OK && result != Z_BUF_ERROR) {
    record(errors_, ORV_HERE, "deflate", result, stream);
    return state_ = failed;
  }
  advance(input, stream);
  advance(output, stream);
  return state_;
}

u32 deflater::finish(array_ref<u8>& output) {
  // Entering the finishing state first stops process() from adding data once the end of the stream
  // was requested.
  if (state_ == compressing) state_ = finishing;
  if (state_ != finishing) return state_;
  z_stream& stream = stream_of(stream_);
  load(stream, nullptr, 0, output.data(), output.size());
  const int result = deflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    state_ = finished;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    record(errors_, ORV_HERE, "deflate", result, stream);
    return state_ = failed;
  }
  advance(output, stream);
  return state_;
}

error_stack& deflater::append_errors(error_stack& stack) const {
  if (setup_result_ == Z_OK) {
    stack.append(errors_.entries());
  } else {
    append_setup_error(stack, ORV_HERE, "deflateInit2", setup_result_);
  }
  return stack;
}

inflater::inflater() : state_(failed), setup_result_(-1) {
  z_stream& stream = clear(stream_);
  // 15 + 32: a 32 KiB window, zlib or gzip header detected automatically.
  setup_result_ = inflateInit2(&stream, 15 + 32);
  state_ = setup_result_ == Z_OK ? decompressing : failed;
}

inflater::~inflater() {
  if (setup_result_ == Z_OK) inflateEnd(&stream_of(stream_));
}

u32 inflater::process(array_const_ref<u8>& input, array_ref<u8>& output) {
  if (state_ != decompressing) return state_;
  z_stream& stream = stream_of(stream_);
  load(stream, input.data(), input.size(), output.data(), output.size());
  // Z_NEED_DICT also counts as a failure below, because no preset dictionary is supplied here.
  const int result = inflate(&stream, Z_SYNC_FLUSH);
  if (result == Z_STREAM_END) {
    state_ = finished;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    record(errors_, ORV_HERE, "inflate", result, stream);
    return state_ = failed;
  }
  advance(input, stream);
  advance(output, stream);
  return state_;
}

error_stack& inflater::append_errors(error_stack& stack) const {
  if (setup_result_ == Z_OK) {
    stack.append(errors_.entries());
  } else {
    append_setup_error(stack, ORV_HERE, "inflateInit2", setup_result_);
  }
  return stack;
}

}  // namespace orv::zlib
