/*
 * Composes multipart bodies, splits them into parts again, and picks boundaries that do not occur
 * in the in-memory content. One template, compose, fixes the framing and drives a writer with two
 * operations, text and source_body. The composer writer puts everything into one array or string,
 * while stream_builder collects the pieces as sources of an aggregator, which reads and seeks over
 * them as one stream. Parsing walks from delimiter to delimiter and replaces the members only once
 * the closing delimiter is found.
 */
#include "orv_mime_multipart.h"

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "orv_check.h"
#include "orv_filesystem2_file.h"
#include "orv_mime.h"
#include "orv_random_uniform.h"

namespace orv::mime {
namespace {

// Upper limit on the candidates generate_boundary draws before it throws.
constexpr i32 boundary_attempts = 12;

// Null selects the secure random source. Atomic because one thread may set it while another
// generates a boundary.
std::atomic<hidden::boundary_filler> test_filler{nullptr};

// A view of the array's bytes, not a copy: it must not be used after the array is changed or
// destroyed.
string_const_ref text_of(const array<u8>& bytes) noexcept {
  return string_const_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool contains(string_const_ref haystack, string_const_ref needle) noexcept {
  // memmem goes by length, so NUL bytes in a binary body do not end the search.
  return haystack.size() >= needle.size() &&
         ::memmem(haystack.data(), static_cast<std::size_t>(haystack.size()), needle.data(),
                  static_cast<std::size_t>(needle.size())) != nullptr;
}

// The position of `needle` in `text` at or after `from`; text.size() when
// there is none.
i32 find(string_const_ref text, string_const_ref needle, i32 from) noexcept {
  // Keeps text.size() - from from going negative, which the cast to size_t would turn into a huge
  // length.
  if (from > text.size()) return text.size();
  const void* found = ::memmem(text.data() + from, static_cast<std::size_t>(text.size() - from), needle.data(),
                               static_cast<std::size_t>(needle.size()));
  return found == nullptr ? text.size() : static_cast<i32>(static_cast<const char*>(found) - text.data());
}

void append(array<u8>& out, string_const_ref bytes) {
  out.append(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
}

// A seek target; the streams of this module refuse negative ones.
i64 checked_position(i64 position) {
  // Callers run this before they store the position, so a refused seek leaves the stream where it
  // was.
  throw_if(position < 0, "Negative seek", ORV_HERE);
  return position;
}

// A copy of a byte range with a position that seeks may set beyond the end.
class memory_source final : public seekable, public deserializer {
 public:
  explicit memory_source(array<u8>&& bytes) noexcept : bytes_(std::move(bytes)) {}

  orv::seekable* seekable() override { return this; }
  u64 read(array_ref<u8> buffer) override {
    const u64 left = remaining();
    const u64 n = left < static_cast<u64>(buffer.size()) ? left : static_cast<u64>(buffer.size());
    // The guard skips the copy when nothing is left or the buffer is empty. After a seek beyond
    // the end remaining() is 0, so no address outside the array is formed.
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += static_cast<i64>(n);
    return n;
  }
  u64 remaining() override { return position_ < bytes_.size() ? static_cast<u64>(bytes_.size() - position_) : 0; }
  i64 seek_set(i64 position) override { return position_ = checked_position(position); }
  // Relative seeks go through seek_set, so the check for negative targets covers them too.
  i64 seek_cur(i64 offset) override { return seek_set(position_ + offset); }
  i64 seek_end(i64 offset) override { return seek_set(bytes_.size() + offset); }

 private:
  array<u8> bytes_;
  i64 position_ = 0;
};

// The body of a file that could not be opened: nothing, at any position.
class empty_source final : public seekable, public deserializer {
 public:
  orv::seekable* seekable() override { return this; }
  u64 read(array_ref<u8>) override { return 0; }
  u64 remaining() override { return 0; }
  i64 seek_set(i64 position) override { return position_ = checked_position(position); }
  i64 seek_cur(i64 offset) override { return seek_set(position_ + offset); }
  i64 seek_end(i64 offset) override { return seek_set(offset); }

 private:
  i64 position_ = 0;
};

// The concatenation of its sources, each counted with the length it
// reported when it was added.
class aggregator final : public seekable, public deserializer {
 public:
  void add(auto_ptr<deserializer>&& source) {
    // The length is fixed here, and read and seek_set work from it afterwards. Sources of 10, 15
    // and 15 bytes give the ends 10, 25 and 40.
    const i64 length = static_cast<i64>(source->remaining());
    ends_.push_back(total() + length);
    sources_.push_back(std::move(source));
  }

  orv::seekable* seekable() override { return this; }

  u64 read(array_ref<u8> buffer) override {
    i32 done = 0;
    while (current_ < sources_.size() && done < buffer.size()) {
      const i64 left_in_source = ends_[current_] - position_;
      // Steps over a source that is used up, and over empty ones, which stream_builder adds when
      // no text stands between two sources.
      if (left_in_source <= 0) {
        ++current_;
        continue;
      }
      // Never more than the length the source had: a file that grew since
      // cannot shift the bytes after it.
      const i32 room = buffer.size() - done;
      // The narrowing is in range because the value is taken only when it is below room, itself an
      // i32.
      const i32 want = left_in_source < room ? static_cast<i32>(left_in_source) : room;
      const u64 n = sources_[current_]->read(array_ref<u8>(buffer.data() + done, want));
      if (n == 0) break;  // a source that shrank: stop with what was delivered
      done += static_cast<i32>(n);
      position_ += static_cast<i64>(n);
    }
    return static_cast<u64>(done);
  }

  u64 remaining() override { return position_ < total() ? static_cast<u64>(total() - position_) : 0; }

  i64 seek_set(i64 position) override {
    checked_position(position);
    if (position == position_) return position_;
    position_ = position;
    // With current_ past the last source, read delivers nothing. The sources need no repositioning
    // here, since a later seek back passes through the loop below.
    if (position >= total()) {
      current_ = sources_.size();
      return position_;
    }
    // Rewind the sources after the target; the one holding it is positioned.
    for (i32 i = sources_.size() - 1; i >= 0; --i) {
      // With ends 10, 25 and 40 and target 12, source 2 starts at 25 and is rewound by 15 from its
      // end; source 1 starts at 10, is set to 2 and becomes current. Source 0 is left alone
      // because reading only moves forward, and a seek back into it positions it then.
      const i64 start = i == 0 ? 0 : ends_[i - 1];
      // Each source added must offer a seekable, because the result is dereferenced without a
      // check.
      orv::seekable& seeker = *sources_[i]->seekable();
      if (start > position) {
        seeker.seek_end(-(ends_[i] - start));
        continue;
      }
      seeker.seek_set(position - start);
      current_ = i;
      break;
    }
    return position_;
  }
  i64 seek_cur(i64 offset) override { return seek_set(position_ + offset); }
  i64 seek_end(i64 offset) override { return seek_set(total() + offset); }

 private:
  i64 total() const noexcept { return ends_.empty() ? 0 : ends_.back(); }

  auto_ptr_array<deserializer> sources_;
  array<i64> ends_;  // cumulative end offsets
  i32 current_ = 0;
  i64 position_ = 0;
};

// Called by compose before it writes anything, so a bad header throws with the output still
// untouched.
void check_headers(const auto_ptr_array<multipart::part>& parts) {
  for (const multipart::part* p : parts) {
    for (i32 i = 0; i < p->headers.size(); ++i) {
      const small_string_map::entry& header = p->headers.pair(i);
      throw_if(breaks_header_line(header.key) || breaks_header_line(header.value), "Invalid MIME multipart header",
               ORV_HERE);
    }
  }
}

// Composes into a byte array or a string: a source's body is read whole
// into the output.
template <class Out>
class composer {
 public:
  explicit composer(Out& out) noexcept : out_(out) {}
  void text(string_const_ref bytes) {
    if constexpr (std::is_same_v<Out, string>) {
      out_.append(bytes);
    } else {
      append(out_, bytes);
    }
  }
  void source_body(const multipart::body_source_factory& factory) {
    auto_ptr<deserializer> source = factory.create();
    const u64 length = source->remaining();
    // Sizes are i32, so the total must stay below 0x7fffffff: with 100 bytes already written, a
    // body of 2147483547 bytes or more throws. The check must come before the narrowing casts
    // below.
    throw_if(length >= static_cast<u64>(0x7fffffff - out_.size()), "MIME multipart body is too large", ORV_HERE);
    // Taken before the resize, as the offset where this body starts; the loop fills from there,
    // since one read may deliver less than asked.
    const i32 at = out_.size();
    out_.resize(at + static_cast<i32>(length));
    i32 done = 0;
    while (done < static_cast<i32>(length)) {
      const u64 n =
          source->read(array_ref<u8>(reinterpret_cast<u8*>(out_.data()) + at + done, static_cast<i32>(length) - done));
      if (n == 0) break;  // a shorter file leaves zeros
      done += static_cast<i32>(n);
    }
  }

 private:
  Out& out_;
};

// Collects framing and in-memory bodies into memory sources between the
// sources of the parts.
class stream_builder {
 public:
  stream_builder() : stream_(make_auto<aggregator>()) {}
  void text(string_const_ref bytes) { append(buffer_, bytes); }
  void source_body(const multipart::body_source_factory& factory) {
    // The text collected so far must enter the stream before the source, or the framing would come
    // after the body it introduces.
    flush();
    stream_->add(factory.create());
  }
  auto_ptr<deserializer> finish() {
    // Adds the text after the last source, which holds at least the closing delimiter. The stream
    // is then moved out, so a builder serves for one composition.
    flush();
    return std::move(stream_);
  }

 private:
  void flush() {
    stream_->add(make_auto<memory_source>(std::move(buffer_)));
    // Gives the buffer a defined empty state after the move, ready for the text that follows.
    buffer_ = array<u8>();
  }
  auto_ptr<aggregator> stream_;
  array<u8> buffer_;
};

// Writes the body in wire order. With boundary "b" and one part with header "A: 1" and body "x"
// the result is "--b\r\nA: 1\r\n\r\nx\r\n--b--". The CRLF in front of a delimiter belongs to the
// delimiter, not to the body before it, and parse removes it again.
template <class Writer>
void compose(const multipart& body, Writer& out, string_const_ref boundary) {
  check_headers(body.parts);
  if (!body.preamble.empty()) {
    out.text(text_of(body.preamble));
    out.text("\r\n");
  }
  for (i32 n = 0; n < body.parts.size(); ++n) {
    const multipart::part& p = *body.parts[n];
    // The first delimiter gets no CRLF of its own: it opens the output or follows the one written
    // after the preamble.
    if (n > 0) out.text("\r\n");
    out.text("--");
    out.text(boundary);
    out.text("\r\n");
    for (i32 i = 0; i < p.headers.size(); ++i) {
      out.text(p.headers.pair(i).key);
      out.text(": ");
      out.text(p.headers.pair(i).value);
      out.text("\r\n");
    }
    out.text("\r\n");
    // A source takes precedence: when one is set, the in-memory body of the part is not written.
    if (p.source) {
      out.source_body(*p.source);
    } else {
      out.text(text_of(p.body));
    }
  }
  out.text("\r\n--");
  out.text(boundary);
  out.text("--");
  if (!body.epilogue.empty()) {
    out.text("\r\n");
    out.text(text_of(body.epilogue));
  }
}

void fill_candidate(array_ref<char> candidate) {
  const hidden::boundary_filler filler = test_filler.load(std::memory_order_acquire);
  if (filler != nullptr) {
    filler(candidate);
  } else {
    random::fill_secure_from_alphabet(candidate, hidden::boundary_alphabet);
  }
}

// Searches for the bare candidate without the leading "--", which is stricter than the delimiter
// needs: wherever "--" plus the candidate occurs, the candidate occurs too.
bool is_suitable(const multipart& body, string_const_ref candidate) noexcept {
  if (contains(text_of(body.preamble), candidate) || contains(text_of(body.epilogue), candidate)) return false;
  for (const multipart::part* p : body.parts) {
    if (contains(text_of(p->body), candidate)) return false;
    for (i32 i = 0; i < p->headers.size(); ++i) {
      if (contains(p->headers.pair(i).key, candidate) || contains(p->headers.pair(i).value, candidate)) return false;
    }
  }
  return true;
}

// Without one CRLF at its end.
string_const_ref without_final_crlf(string_const_ref text) noexcept {
  // Takes off a single CRLF, so a body that itself ends in one keeps it: "x\r\n\r\n" becomes
  // "x\r\n".
  if (text.size() >= 2 && text[text.size() - 2] == '\r' && text[text.size() - 1] == '\n') {
    return text.sub(0, text.size() - 2);
  }
  return text;
}

// The position after the first CRLF at or after `from` (the end when none).
i32 after_line(string_const_ref text, i32 from) noexcept {
  const i32 crlf = find(text, "\r\n", from);
  // Starting from the end of a delimiter, this also passes over padding before the line end.
  return crlf == text.size() ? crlf : crlf + 2;
}

}  // namespace

string multipart::generate_boundary() const {
  string candidate;
  // Sized once; each attempt overwrites all the characters in place.
  candidate.resize(hidden::boundary_length);
  for (i32 attempt = 0; attempt < boundary_attempts; ++attempt) {
    fill_candidate(array_ref<char>(candidate.data(), candidate.size()));
    if (is_suitable(*this, candidate)) return candidate;
  }
  throw_general_exception("Failed to generate suitable MIME multipart boundary", ORV_HERE);
}

array<u8>& multipart::format(array<u8>& out, string_const_ref boundary) const {
  composer<array<u8>> writer(out);
  compose(*this, writer, boundary);
  return out;
}

string& multipart::format(string& out, string_const_ref boundary) const {
  composer<string> writer(out);
  compose(*this, writer, boundary);
  return out;
}

// Sources are created during this call and their lengths taken then, while the bytes are read
// later as the stream is consumed. In-memory bodies and framing are copied, so later changes to
// them do not show in the stream.
auto_ptr<deserializer> multipart::format_and_stream(string_const_ref boundary) const {
  stream_builder builder;
  compose(*this, builder, boundary);
  return builder.finish();
}

auto_ptr<deserializer> multipart::file_body_source::do_create() const {
  u32 code = 0;
  filesystem2::file::handle file = filesystem2::file::open(file_.to_wstring(), 22, code);
  // A file that cannot be opened becomes an empty body instead of an error, so the framing and the
  // other parts are still delivered.
  if (code != 0) return make_auto<empty_source>();
  return make_auto<filesystem2::file::deserializer_<filesystem2::file::handle>>(std::move(file));
}

bool multipart::parse(string_const_ref body, string_const_ref boundary) {
  string delimiter("--");
  delimiter.append(boundary);
  // find reports a missing delimiter as the size of the body, here and inside the loop.
  i32 at = find(body, delimiter, 0);
  if (at == body.size()) return false;

  array<u8> new_preamble;
  append(new_preamble, without_final_crlf(body.sub(0, at)));
  auto_ptr_array<part> new_parts;
  for (;;) {
    // In "--b\r\nA: 1\r\n\r\nx\r\n--b--" with boundary "b", the first delimiter is at 0, so after
    // is 3 and next_start 5. The next delimiter is at 16, where "--" follows at 19 and marks the
    // closing one.
    i32 after = at + delimiter.size();
    const bool closing = body.sub(after, 2) == string_const_ref("--");
    if (closing) after += 2;
    const i32 next_start = after_line(body, after);
    if (closing) {
      // The only place that changes the members. A body that ends without a closing delimiter
      // returns false below and leaves them as they were.
      preamble = std::move(new_preamble);
      parts = std::move(new_parts);
      epilogue = array<u8>();
      append(epilogue, body.sub(next_start));
      return true;
    }
    at = find(body, delimiter, next_start);
    if (at == body.size()) return false;

    const string_const_ref text = without_final_crlf(body.sub(next_start, at - next_start));
    auto p = make_auto<part>();
    const i32 blank = find(text, "\r\n\r\n", 0);
    string_const_ref header_text = text;
    if (blank != text.size()) {
      // Keeps the CRLF of the last header line and drops the blank line. For "A: 1\r\n\r\nx" blank
      // is 4, so the headers are the first 6 characters and the body starts at 8. Without a blank
      // line the whole part is read as headers and its body stays empty.
      header_text = text.sub(0, blank + 2);
      append(p->body, text.sub(blank + 4));
    }
    // A part whose headers do not parse is left out, and the loop goes on with the next one.
    if (parse_headers(p->headers, header_text)) new_parts.push_back(std::move(p));
  }
}

namespace hidden {

void set_boundary_filler_for_test(boundary_filler filler) noexcept {
  // The release pairs with the acquire in fill_candidate, so what the caller wrote before setting
  // the filler is visible when it runs. Passing null brings the random source back.
  test_filler.store(filler, std::memory_order_release);
}

}  // namespace hidden
}  // namespace orv::mime
