// Fuzz target of MSRP framing and packet reading: the bytes a relay sends
// are cut into packets as the connection cuts them and each is read.
// Properties checked beside survival: each packet found ends inside the
// bytes, past where the last one ended (the offset only moves forward);
// a packet that reads is written into a text that frames as exactly one
// packet and reads into a message written with the same bytes; the log
// text of a packet never shows an Authorization value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Msrp_Core.h"
#include "orv_fuzz_check.h"

namespace {

void checkRoundTrip(const Msrp::Core::Message& message) {
  orv::string written;
  Msrp::Core::writeMessage(message, written);
  ORV_FUZZ_CHECK(Msrp::Core::findPacketEnd(written) == written.size());
  orv::auto_ptr<Msrp::Core::Message> again = Msrp::Core::Message::parse(written);
  ORV_FUZZ_CHECK(again);
  ORV_FUZZ_CHECK((again->asRequest() != nullptr) == (message.asRequest() != nullptr));
  ORV_FUZZ_CHECK(Msrp::Core::pathEquals(again->toPath, message.toPath));
  ORV_FUZZ_CHECK(again->transactionId.ref() == message.transactionId.ref());
  orv::string rewritten;
  Msrp::Core::writeMessage(*again, rewritten);
  ORV_FUZZ_CHECK(rewritten.ref() == written.ref());
}

// Every header line of the log that names Authorization shows only the
// mask after it.
void checkLogText(const orv::string& log) {
  orv::i32 at = 0;
  while (at < log.size()) {
    orv::i32 end = log.find('\n', at);
    if (end == orv::not_found) end = log.size();
    const orv::string_const_ref line = log.ref().sub(at, end - at);
    const orv::i32 colon = log.find(':', at);
    if (colon < end && orv::string::equals_nocase(orv::trim(log.ref().sub(at, colon - at)), "Authorization")) {
      ORV_FUZZ_CHECK(line.sub(colon - at + 1) == orv::string_const_ref(" ********"));
    }
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref bytes(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  orv::i32 offset = 0;
  while (bytes.size() - offset >= 5 && std::memcmp(bytes.data() + offset, "MSRP ", 5) == 0) {
    const orv::string_const_ref rest = bytes.sub(offset);
    const orv::i32 length = Msrp::Core::findPacketEnd(rest);
    if (length == 0) break;
    ORV_FUZZ_CHECK(length > 5 && length <= rest.size());
    const orv::string_const_ref packet = rest.sub(0, length);
    checkLogText(Msrp::Core::packetLogText(packet));
    if (orv::auto_ptr<Msrp::Core::Message> message = Msrp::Core::Message::parse(packet)) checkRoundTrip(*message);
    offset += length;
  }
  return 0;
}
