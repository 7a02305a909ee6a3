// Fuzz target of URI splitting, printing, percent-encoding and resolution.
// Properties: every part view lies inside the text; printing the parts of a
// split text and splitting that again gives the same print (the printed form
// is a fixed point; an empty authority before a path is not printed, so a
// path that then starts with "//" is left out); decoding what was encoded gives the text back, with and
// without "+" for spaces; masking and resolution against the split text
// stay within their inputs' memory.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_string.h"
#include "orv_uri.h"

namespace {

using orv::string;
using orv::string_const_ref;
using orv::uri;

bool inside(string_const_ref part, string_const_ref text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  uri::part_views views;
  ORV_FUZZ_CHECK(uri::parse_views(views, text));
  for (const string_const_ref part :
       {views.scheme, views.user, views.password, views.host, views.port, views.path, views.query, views.fragment}) {
    ORV_FUZZ_CHECK(inside(part, text));
  }

  string printed;
  uri::format_append(printed, views);
  uri::part_views again;
  ORV_FUZZ_CHECK(uri::parse_views(again, printed.ref()));
  string reprinted;
  uri::format_append(reprinted, again);
  const bool authority_lost = views.host.empty() && views.path.size() >= 2 && views.path[0] == '/' && views.path[1] == '/';
  if (!authority_lost) ORV_FUZZ_CHECK(reprinted == printed);

  string masked;
  uri::format_masked_append(masked, views);

  for (const bool plus : {false, true}) {
    uri::encode_options options = uri::default_unreserved();
    options.space_as_plus = plus;
    string encoded;
    uri::encode_append(encoded, text, options);
    string decoded;
    uri::decode_append(decoded, encoded.ref(), options);
    ORV_FUZZ_CHECK(decoded == text);
  }

  uri reference;
  ORV_FUZZ_CHECK(uri::parse(reference, text));
  uri base;
  ORV_FUZZ_CHECK(uri::parse(base, printed.ref()));
  uri::resolve(reference, base);
  return 0;
}
