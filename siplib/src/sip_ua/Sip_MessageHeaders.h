// Sip_MessageHeaders.h: tests and copies over whole SIP message trees that
// the request and response paths share: whether a response is one
// received before (a retransmitted 2xx, answered with the stored ACK
// again), and the extension headers a call copies from one message to
// another (the "X-" headers of the provider and the listed ones a call
// passes along).
// Thread: pure functions over the caller's trees.
// Errors: none; copies throw only as trees grow.
#pragma once

#include "orv_xml_tree.h"

namespace Sip {

// Whether two responses are the same response received twice: equal,
// byte for byte, in the root's "host", "port", "transport", "version",
// "code" and "phrase", the CSeq's method and number, and the "branch" of
// the first Via. Missing parts count as empty text.
[[nodiscard]] bool isSameResponse(const orv::xml::tree& first, const orv::xml::tree& second) noexcept;

// Whether a header node (by its name, ignoring ASCII case) is an extension
// header: a name starting "X-", or "Alert-Info", "Call-Info-List",
// "Diversion", "Min-SE", "P-Asserted-Identity", "P-Preferred-Identity",
// "Remote-Party-ID", "Retry-After", "Session-Expires", "Supported-List",
// "Unsupported-List".
[[nodiscard]] bool isExtensionHeader(const orv::xml::tree& header) noexcept;

// Copies the extension headers of `source` (a message's "Headers"
// children) into `target`: first every header of `target` named like one of
// them (ignoring case) goes, the others keeping their order; then deep
// copies of them are appended in the order of `source`.
void copyExtensionHeaders(orv::auto_ptr_array<orv::xml::tree>& target,
                          const orv::auto_ptr_array<orv::xml::tree>& source);

}  // namespace Sip
