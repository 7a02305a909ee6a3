// orv_xml_writer.h: XML text from trees (orv_xml_tree.h): the compact form,
// the indented ("pretty") form, the form for XCAP servers ("openxcap":
// pretty, empty elements written with start and end tag), escaping, and
// writing the pretty form to byte sinks and files.
//
// Attribute values and data are escaped: the double quote, "&", "'", "<" and
// ">" become entities, control bytes other than NUL and tab to CR become
// "&#N;"; bytes from 128 are written as they are. A NUL byte is refused:
// XML 1.0 cannot carry U+0000 in any form (section 2.2), and writing
// something else would lose it without a word. Element names and attribute keys
// are written unescaped. Data that is exactly one CDATA section (begins
// "<![CDATA[", ends "]]>", no "]]>" before that end) is written as it is, so
// callers can store a whole section; any other data, also data that merely
// begins like a section, is escaped and cannot end its element.
// Nothing is written before the root (no XML declaration). A node with empty
// name and data and no children or attributes writes nothing.
//
// Pretty form (step spaces per level from column indent): every element line
// ends with a line feed; a leaf with text stays on one line; the text of an
// element with children stands on its own line before them; an element whose
// attributes are wide (keys, values and 2 per attribute, plus the indent,
// reach 61) puts each attribute on its own line at indent + step and indents
// its children by twice the step.
//
// Thread: reentrant; the tree must not change meanwhile.
// Errors: text holding a NUL byte throws orv::general_exception "XML text
//   cannot hold a NUL byte" (save_file() returns false and keeps the old
//   file); output growth may throw "Requested capacity too large" or
//   std::bad_alloc.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv {
class serializer;
}  // namespace orv

namespace orv::xml {

// Compact, empty elements self-closed ("<e/>").
string to_string(const tree& node);
// Compact, empty elements written "<e></e>" (documents for XCAP servers).
string to_string_no_self_closing(const tree& node);
// Pretty, from column `indent`, `step` spaces per level.
string to_pretty_string(const tree& node, i32 step, i32 indent);
string to_pretty_string_no_self_closing(const tree& node, i32 step, i32 indent);
// The pretty forms of several trees (a node's children), one after another.
string to_pretty_string(const auto_ptr_array<tree>& nodes, i32 step, i32 indent);
// By format name: "pretty" (step 2, indent 0, self-closed), "openxcap" (step
// 2, indent 0, not self-closed); any other name, the empty one included,
// gives the compact self-closed form.
string to_string(const tree& node, string_const_ref format_name);
// The escaped text (rules above).
string escape(string_const_ref text);

// Writes the pretty form (step 2, indent 0) into the sink; true when the
// sink accepted every byte. Exceptions of the sink pass to the caller.
[[nodiscard]] bool write(const tree& node, serializer& sink);
// Stores the pretty form (step 2, indent 0) in the file by replacing it
// whole (orv::filesystem2::write_file_replacing): after a failure or a crash
// the file holds its old content or the complete new one. False on any
// failure; never throws.
[[nodiscard]] bool save_file(const tree& node, const filesystem2::path& file) noexcept;

// The same forms appended to `out`.
enum class closing : u8 { self_closing, start_and_end_tag };
void append_compact(string& out, const tree& node, closing empty_elements);
void append_pretty(string& out, const tree& node, i32 step, i32 indent, closing empty_elements);
void append_escaped(string& out, string_const_ref text);

}  // namespace orv::xml
