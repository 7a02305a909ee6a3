/*
 * Writes multipart bodies, splits received ones, and picks boundaries that do not clash with the
 * content. Both output forms go through one template, which checks the headers before it appends
 * anything. Splitting collects its results in local containers and hands them to the object when
 * the closing delimiter turns up. Since splitting matches a delimiter at any position in the text,
 * a boundary has to be absent from the content as a whole, not just from line starts.
 */
#include "orv_mime_multipart.h"

#include <atomic>
#include <cstring>

#include "orv_check.h"
#include "orv_mime.h"
#include "orv_random_uniform.h"

namespace orv::mime {
namespace {

constexpr i32 boundary_attempts = 12;

// Null selects the cryptographic generator. The release store in the setter pairs with the acquire
// load in fill_candidate().
std::atomic<hidden::boundary_filler> test_filler{nullptr};

string_const_ref text_of(const array<u8>& bytes) noexcept {
  return string_const_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool contains(string_const_ref haystack, string_const_ref needle) noexcept {
  return haystack.size() >= needle.size() &&
         ::memmem(haystack.data(), static_cast<std::size_t>(haystack.size()), needle.data(),
                  static_cast<std::size_t>(needle.size())) != nullptr;
}

// The position of `needle` in `text` at or after `from`; text.size() when
// there is none.
i32 find(string_const_ref text, string_const_ref needle, i32 from) noexcept {
  // Without this test a start beyond the end would make the remaining length negative, and the
  // cast would turn it into a huge size.
  if (from > text.size()) return text.size();
  const void* found = ::memmem(text.data() + from, static_cast<std::size_t>(text.size() - from), needle.data(),
                               static_cast<std::size_t>(needle.size()));
  return found == nullptr ? text.size() : static_cast<i32>(static_cast<const char*>(found) - text.data());
}

void append(array<u8>& out, string_const_ref bytes) {
  out.append(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
}
void append(string& out, string_const_ref bytes) {
  out.append(bytes);
}

// Runs over all parts before compose() writes, so a bad header in the last part cannot leave half
// a body in the output.
void check_headers(const auto_ptr_array<multipart::part>& parts) {
  for (const multipart::part* p : parts) {
    for (i32 i = 0; i < p->headers.size(); ++i) {
      const small_string_map::entry& header = p->headers.pair(i);
      throw_if(breaks_header_line(header.key) || breaks_header_line(header.value), "Invalid MIME multipart header",
               ORV_HERE);
    }
  }
}

// With boundary X, one part with header A = 1 and body "hi" becomes "--X\r\nA:
// 1\r\n\r\nhi\r\n--X--". The CRLF ahead of each later delimiter is separate from the part's body,
// and parse() takes it off again.
template <class Out>
void compose(const multipart& body, Out& out, string_const_ref boundary) {
  check_headers(body.parts);
  if (!body.preamble.empty()) {
    append(out, text_of(body.preamble));
    append(out, "\r\n");
  }
  for (i32 n = 0; n < body.parts.size(); ++n) {
    const multipart::part& p = *body.parts[n];
    if (n > 0) append(out, "\r\n");
    append(out, "--");
    append(out, boundary);
    append(out, "\r\n");
    for (i32 i = 0; i < p.headers.size(); ++i) {
      append(out, p.headers.pair(i).key);
      append(out, ": ");
      append(out, p.headers.pair(i).value);
      append(out, "\r\n");
    }
    append(out, "\r\n");
    append(out, text_of(p.body));
  }
  append(out, "\r\n--");
  append(out, boundary);
  append(out, "--");
  if (!body.epilogue.empty()) {
    append(out, "\r\n");
    append(out, text_of(body.epilogue));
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
  // Removes a single CRLF, the one that belongs to the following delimiter: "ab\r\n\r\n" becomes
  // "ab\r\n", so a body's own line end survives.
  if (text.size() >= 2 && text[text.size() - 2] == '\r' && text[text.size() - 1] == '\n') {
    return text.sub(0, text.size() - 2);
  }
  return text;
}

// The position after the first CRLF at or after `from` (the end when none).
i32 after_line(string_const_ref text, i32 from) noexcept {
  const i32 crlf = find(text, "\r\n", from);
  return crlf == text.size() ? crlf : crlf + 2;
}

}  // namespace

string multipart::generate_boundary() const {
  string candidate;
  candidate.resize(hidden::boundary_length);
  // Each round overwrites the whole candidate. Running out of rounds raises an exception instead
  // of returning a boundary that clashes.
  for (i32 attempt = 0; attempt < boundary_attempts; ++attempt) {
    fill_candidate(array_ref<char>(candidate.data(), candidate.size()));
    if (is_suitable(*this, candidate)) return candidate;
  }
  throw_general_exception("Failed to generate suitable MIME multipart boundary", ORV_HERE);
}

array<u8>& multipart::format(array<u8>& out, string_const_ref boundary) const {
  compose(*this, out, boundary);
  return out;
}

string& multipart::format(string& out, string_const_ref boundary) const {
  compose(*this, out, boundary);
  return out;
}

bool multipart::parse(string_const_ref body, string_const_ref boundary) {
  string delimiter("--");
  delimiter.append(boundary);
  i32 at = find(body, delimiter, 0);
  // The delimiter has at least its two dashes, so a real match starts before the end, and a
  // position equal to the size can only mean "not found".
  if (at == body.size()) return false;

  array<u8> new_preamble;
  append(new_preamble, without_final_crlf(body.sub(0, at)));
  auto_ptr_array<part> new_parts;
  // At the top of each round `at` is the start of a delimiter. If the first one is already the
  // closing one, the result is a success with no parts.
  for (;;) {
    i32 after = at + delimiter.size();
    const bool closing = body.sub(after, 2) == string_const_ref("--");
    if (closing) after += 2;
    // Whatever follows the delimiter on its line is skipped.
    const i32 next_start = after_line(body, after);
    if (closing) {
      // The members are replaced only on this path, so the false returns leave the object
      // unchanged.
      preamble = static_cast<array<u8>&&>(new_preamble);
      parts = static_cast<auto_ptr_array<part>&&>(new_parts);
      epilogue = array<u8>();
      append(epilogue, body.sub(next_start));
      return true;
    }
    at = find(body, delimiter, next_start);
    if (at == body.size()) return false;

    const string_const_ref text = without_final_crlf(body.sub(next_start, at - next_start));
    auto p = make_auto<part>();
    // The first empty line separates headers from body. In "A: 1\r\n\r\nhi" it is found at 4: the
    // header text is the first 6 bytes, keeping its line end, and the body starts at 8. Without an
    // empty line the whole text is taken as headers and the body stays empty.
    const i32 blank = find(text, "\r\n\r\n", 0);
    string_const_ref header_text = text;
    if (blank != text.size()) {
      header_text = text.sub(0, blank + 2);
      append(p->body, text.sub(blank + 4));
    }
    // A part whose headers are refused is dropped, and splitting goes on with the next one.
    if (parse_headers(p->headers, header_text)) new_parts.push_back(static_cast<auto_ptr<part>&&>(p));
  }
}

namespace hidden {

void set_boundary_filler_for_test(boundary_filler filler) noexcept {
  test_filler.store(filler, std::memory_order_release);
}

}  // namespace hidden
}  // namespace orv::mime
