// orv_zlib.h: zlib's deflate and inflate behind the library's views and
// error stacks.
// `orv::zlib::deflater` compresses in the zlib wrapper (RFC 1950) or the gzip
// wrapper (RFC 1952); `orv::zlib::inflater` decompresses either, recognised
// by its header. Neither allocates output: the caller lends an output
// window, the stream fills it and moves the window on, the caller drains it
// and calls again. Input and output views are advanced past what was
// consumed and produced; after a failure they stay where they were.
//
// Deflater states: 0 compressing -> (finish) 1 finishing, repeated while the
// output runs out of room -> 2 finished; any zlib failure -> 3 failed.
// Inflater states: 0 decompressing -> 1 finished (stream end; bytes after
// the compressed data stay in the input view); a failure -> 2 failed.
// Operations in a final state do nothing and return the state; reset() (or a
// new object) starts a deflater again.
//
// Errors: recorded, not thrown: each failure appends a GENERIC error code 3
//   (subcomponent failure) whose note is "ZLIB(<zlib code>): deflate; <zlib
//   message>" (or inflate); a failed set-up is not recorded but reported by
//   every append_errors() call as "ZLIB(<code>): deflateInit2" (or
//   inflateInit2), for example a level outside -1..9.
// Owns: zlib's stream record and working memory (zlib's allocator), the
//   error stack.
// Thread: one thread at a time per object; no locks.
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_types.h"

namespace orv::zlib {

struct deflate_options {
  static constexpr u32 zlib_format = 0;
  static constexpr u32 gzip_format = 1;

  u32 format = zlib_format;  // 1: gzip wrapper; anything else: zlib wrapper
  i32 level = -1;            // zlib's level: -1 default, 0 to 9
};

namespace hidden {

// Room for zlib's z_stream record (112 bytes on 64-bit targets), so that this
// header needs no zlib header; the size is checked where zlib is included.
struct stream_storage {
  alignas(void*) unsigned char bytes[14 * sizeof(void*)];
};

}  // namespace hidden

class deflater : noncopyable {
 public:
  static constexpr u32 compressing = 0;
  static constexpr u32 finishing = 1;
  static constexpr u32 finished = 2;
  static constexpr u32 failed = 3;

  explicit deflater(const deflate_options& options = {});
  ~deflater();

  // Drops the recorded errors and sets the stream up again from scratch.
  void reset();
  // Compresses without flushing (state 0 only); returns the state. Running
  // out of input or output room is not a failure.
  u32 process(array_const_ref<u8>& input, array_ref<u8>& output);
  // Writes the rest of the stream (states 0 and 1): returns 1 while the
  // output window was too small (drain it and call again), 2 at the end.
  u32 finish(array_ref<u8>& output);
  // Appends copies of the recorded errors (or the set-up error) to `stack`.
  error_stack& append_errors(error_stack& stack) const;

  u32 state() const noexcept { return state_; }

 private:
  u32 state_;
  hidden::stream_storage stream_;
  i32 setup_result_;
  error_stack errors_;
  deflate_options options_;
};

class inflater : noncopyable {
 public:
  static constexpr u32 decompressing = 0;
  static constexpr u32 finished = 1;
  static constexpr u32 failed = 2;

  inflater();
  ~inflater();

  // Decompresses with the sync flush (state 0 only); returns the state.
  u32 process(array_const_ref<u8>& input, array_ref<u8>& output);
  error_stack& append_errors(error_stack& stack) const;

  u32 state() const noexcept { return state_; }

 private:
  u32 state_;
  hidden::stream_storage stream_;
  i32 setup_result_;
  error_stack errors_;
};

}  // namespace orv::zlib
