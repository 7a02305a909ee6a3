// Fuzz target of the SIP message reader and printer.
// Properties:
// - Chunking: a stream read in two pieces (cut where the input's first byte
//   says) gives exactly the messages of the stream read whole, with a queue
//   no feed can fill (8192 places; every message takes at least the four
//   bytes of its empty line).
// - The queue cap: read whole with a cap of 64, the stream gives the
//   uncapped reading when that has at most 64 messages, else its first 64
//   and a failed reader ("Too many received messages are waiting"). (With a
//   cap, a cut changes what one feed completes, so only the whole reading
//   is compared with it.)
// - A datagram gives at most one message.
// - The reader and the printer agree: a delivered message prints exactly
//   when the reader did not flag it `unprintable_field` (the printer's
//   refusal of an accepted message is a finding), and what it prints reads
//   back as one message with the same start line (the reason phrase aside)
//   and body, whose headers are among the first one's: a header may drop
//   out when its printed form no longer reads (a credential value with a
//   comma), none may appear (no text from a peer becomes a header line or a
//   message).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orv_fuzz_check.h"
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

// Queue places no feed of an input up to 8192 bytes can fill.
constexpr i32 kUncapped = 8192;
// The cap the queue property reads with.
constexpr i32 kCap = 64;

reading read(framing mode, string_const_ref first, string_const_ref second, i32 queued = kUncapped) {
  reader_limits limits;
  limits.head_bytes = 4096;
  limits.header_lines = 64;
  limits.body_bytes = 4096;
  limits.queued_messages = queued;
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

bool same_messages(const reading& a, const reading& b, i32 count) {
  for (i32 i = 0; i < count; ++i) {
    const raw_message& x = *a.messages[i];
    const raw_message& y = *b.messages[i];
    if (static_cast<bool>(x.tree) != static_cast<bool>(y.tree) || !(x.flaws == y.flaws)) return false;
    if (x.tree && !(*x.tree == *y.tree)) return false;
  }
  return true;
}

bool same(const reading& a, const reading& b) {
  return a.failed == b.failed && a.messages.size() == b.messages.size() &&
         same_messages(a, b, a.messages.size());
}

// The capped reading is the uncapped one cut at the cap, failed there.
bool capped_like(const reading& capped, const reading& uncapped) {
  if (uncapped.messages.size() <= kCap) return same(capped, uncapped);
  return capped.failed && capped.messages.size() == kCap && same_messages(capped, uncapped, kCap);
}

// The printed text of a tree, or false when the printer refuses it.
bool printed(string& out, const xml::tree& tree) { return try_print_message(out, tree, print_options{}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data) + 1, static_cast<i32>(size - 1));
  const i32 cut = text.empty() ? 0 : data[0] % (text.size() + 1);

  const reading whole = read(framing::stream, text, {});
  ORV_FUZZ_CHECK(same(whole, read(framing::stream, text.sub(0, cut), text.sub(cut))));
  ORV_FUZZ_CHECK(capped_like(read(framing::stream, text, {}, kCap), whole));
  for (const auto_ptr<raw_message>& message : whole.messages) {
    string ignored;
    if (message->tree) ORV_FUZZ_CHECK(printed(ignored, *message->tree) != message->flaws.has(flaw::unprintable_field));
  }

  const reading datagram = read(framing::datagram, text, {});
  ORV_FUZZ_CHECK(datagram.messages.size() <= 1);
  for (const auto_ptr<raw_message>& message : datagram.messages) {
    if (!message->tree) continue;
    const xml::tree& first = *message->tree;
    string text_of_first;
    ORV_FUZZ_CHECK(printed(text_of_first, first) != message->flaws.has(flaw::unprintable_field));
    if (message->flaws.has(flaw::unprintable_field)) continue;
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
