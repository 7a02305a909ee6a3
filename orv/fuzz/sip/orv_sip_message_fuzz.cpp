// Fuzz target of the SIP message reader and printer.
// Properties: a stream read in two pieces (cut where the input's first byte
// says) gives exactly the messages of the stream read whole; a datagram
// gives at most one message; a delivered message either prints or is
// refused by the printer with an exception, and what it prints reads back
// as one message with the same start line (the reason phrase aside) and
// body, whose headers are among the first one's: a header may drop out when
// its printed form no longer reads (a credential value with a comma), none
// may appear (no text from a peer becomes a header line or a message).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orv_fuzz_check.h"
#include "orv_exception.h"
#include "orv_sip_printer.h"
#include "orv_sip_reader.h"

namespace {

using namespace orv;
using namespace orv::network::sip;
using namespace orv::network::sip::layer::message;

struct reading {
  array<auto_ptr<raw_message>> messages;
  bool failed = false;
};

reading read(framing mode, string_const_ref first, string_const_ref second) {
  reader_limits limits;
  limits.head_bytes = 4096;
  limits.header_lines = 64;
  limits.body_bytes = 4096;
  limits.queued_messages = 64;
  reader in(mode, limits);
  received_queue out(limits.queued_messages);
  reading result;
  for (const string_const_ref piece : {first, second}) {
    if (!in.feed(out, piece)) result.failed = true;
    while (auto_ptr<raw_message> message = out.pop())
      result.messages.push_back(std::move(message));
    if (result.failed) break;
  }
  return result;
}

bool same(const reading& a, const reading& b) {
  if (a.failed != b.failed || a.messages.size() != b.messages.size()) return false;
  for (i32 i = 0; i < a.messages.size(); ++i) {
    const raw_message& x = *a.messages[i];
    const raw_message& y = *b.messages[i];
    if (static_cast<bool>(x.tree) != static_cast<bool>(y.tree) || !(x.flaws == y.flaws)) return false;
    if (x.tree && !(*x.tree == *y.tree)) return false;
  }
  return true;
}

// The printed text of a tree, or false when the printer refuses it.
bool printed(string& out, const xml::tree& tree) {
  try {
    print_message(out, tree, print_options{});
    return true;
  } catch (const general_exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data) + 1, static_cast<i32>(size - 1));
  const i32 cut = text.empty() ? 0 : data[0] % (text.size() + 1);

  const reading whole = read(framing::stream, text, {});
  ORV_FUZZ_CHECK(same(whole, read(framing::stream, text.sub(0, cut), text.sub(cut))));

  const reading datagram = read(framing::datagram, text, {});
  ORV_FUZZ_CHECK(datagram.messages.size() <= 1);
  for (const auto_ptr<raw_message>& message : datagram.messages) {
    if (!message->tree) continue;
    const xml::tree& first = *message->tree;
    string text_of_first;
    if (!printed(text_of_first, first)) continue;
    const reading again = read(framing::datagram, text_of_first, {});
    ORV_FUZZ_CHECK(!again.failed && again.messages.size() == 1 && again.messages[0]->tree);
    const xml::tree& second = *again.messages[0]->tree;
    ORV_FUZZ_CHECK(second.name == first.name);
    // Not the reason phrase: it is kept decoded and printed as kept, so a
    // "%" that decoding left before two hex digits decodes once more.
    for (const char* key : {"method", "uri", "code"}) {
      ORV_FUZZ_CHECK(second.attributes.get(key) == first.attributes.get(key));
    }
    ORV_FUZZ_CHECK(second.child("Body").data == first.child("Body").data);
    const xml::tree& first_headers = first.child("Headers");
    for (const xml::tree* header : second.child("Headers").children) {
      ORV_FUZZ_CHECK(header->name == string_const_ref("Content-Length") ||
            &first_headers.child(header->name) != &xml::tree::empty());
    }
  }
  return 0;
}
