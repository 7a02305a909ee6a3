#include "orv_xml_writer.h"

#include "orv_check.h"
#include "orv_convert.h"
#include "orv_filesystem2.h"
#include "orv_path.h"
#include "orv_serializer.h"

namespace orv::xml {

namespace {

inline bool needs_escape(u8 b) noexcept {
  return b == '"' || b == '&' || b == '\'' || b == '<' || b == '>' || b < 9 || (b >= 14 && b < 32) || b == 127;
}

// One whole CDATA section and nothing else: the only "]]>" is the final one.
bool is_single_cdata_section(string_const_ref data) noexcept {
  static constexpr string_literal kOpen = "<![CDATA[";
  if (data.size() < kOpen.length + 3) return false;
  if (!(data.sub(0, kOpen.length) == string_const_ref(kOpen.data, kOpen.length))) return false;
  const i32 close = data.size() - 3;
  for (i32 i = kOpen.length; i <= close; ++i) {
    if (data[i] == ']' && data[i + 1] == ']' && data[i + 2] == '>') return i == close;
  }
  return false;
}

void append_data(string& out, string_const_ref data) {
  if (is_single_cdata_section(data)) {
    out.append(data);
  } else {
    append_escaped(out, data);
  }
}

void append_attribute(string& out, const small_string_map::entry& pair) {
  out.append(pair.key.ref());
  out.append("=\"");
  append_escaped(out, pair.value.ref());
  out.append('"', 1);
}

bool writes_nothing(const tree& node) noexcept {
  return node.name.empty() && node.data.empty() && node.children.empty() && node.attributes.empty();
}

}  // namespace

void append_escaped(string& out, string_const_ref text) {
  const char* p = text.data();
  const i32 n = text.size();
  i32 run = 0;  // start of the bytes not yet written
  for (i32 i = 0; i < n; ++i) {
    const u8 b = static_cast<u8>(p[i]);
    if (!needs_escape(b)) continue;
    // XML 1.0 has no form for U+0000, not even a character reference
    // (section 2.2; readers turn "&#0;" into U+FFFD), so the text would not
    // read back as written.
    if (b == 0) throw_general_exception("XML text cannot hold a NUL byte", ORV_HERE);
    if (i > run) out.append(string_const_ref(p + run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out.append("&quot;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default: {
        orv::hidden::decimal_buffer digits;
        digits.append(static_cast<unsigned int>(b));
        out.append("&#");
        out.append(digits.ref());
        out.append(';', 1);
        break;
      }
    }
  }
  if (run == 0) {
    out.append(text);
  } else if (n > run) {
    out.append(string_const_ref(p + run, n - run));
  }
}

string escape(string_const_ref text) {
  string out;
  append_escaped(out, text);
  return out;
}

void append_compact(string& out, const tree& node, closing empty_elements) {
  if (writes_nothing(node)) return;
  out.append('<', 1);
  out.append(node.name.ref());
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    out.append(' ', 1);
    append_attribute(out, node.attributes.pair(i));
  }
  if (empty_elements == closing::self_closing && node.children.empty() && node.data.empty()) {
    out.append("/>");
    return;
  }
  out.append('>', 1);
  append_data(out, node.data.ref());
  for (const tree* child : node.children) append_compact(out, *child, empty_elements);
  out.append("</");
  out.append(node.name.ref());
  out.append('>', 1);
}

void append_pretty(string& out, const tree& node, i32 step, i32 indent, closing empty_elements) {
  if (writes_nothing(node)) return;
  if (step < 0) step = 0;
  if (indent < 0) indent = 0;
  out.append(' ', indent);
  out.append('<', 1);
  out.append(node.name.ref());
  i64 width = indent;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    const small_string_map::entry& pair = node.attributes.pair(i);
    width += static_cast<i64>(pair.key.size()) + pair.value.size() + 2;
  }
  const bool wide = width >= 61;
  const i32 child_step = wide ? 2 * step : step;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    if (wide) {
      out.append('\n', 1);
      out.append(' ', indent + step);
    } else {
      out.append(' ', 1);
    }
    append_attribute(out, node.attributes.pair(i));
  }
  const bool has_children = !node.children.empty();
  if (empty_elements == closing::self_closing && !has_children && node.data.empty()) {
    out.append("/>\n");
    return;
  }
  if (has_children) {
    out.append(">\n");
    if (!node.data.empty()) out.append(' ', indent + child_step);
  } else {
    out.append('>', 1);
  }
  append_data(out, node.data.ref());
  if (has_children) {
    if (!node.data.empty()) out.append('\n', 1);
    for (const tree* child : node.children) append_pretty(out, *child, step, indent + child_step, empty_elements);
    out.append(' ', indent);
  }
  out.append("</");
  out.append(node.name.ref());
  out.append(">\n");
}

string to_string(const tree& node) {
  string out;
  append_compact(out, node, closing::self_closing);
  return out;
}

string to_string_no_self_closing(const tree& node) {
  string out;
  append_compact(out, node, closing::start_and_end_tag);
  return out;
}

string to_pretty_string(const tree& node, i32 step, i32 indent) {
  string out;
  append_pretty(out, node, step, indent, closing::self_closing);
  return out;
}

string to_pretty_string_no_self_closing(const tree& node, i32 step, i32 indent) {
  string out;
  append_pretty(out, node, step, indent, closing::start_and_end_tag);
  return out;
}

string to_pretty_string(const auto_ptr_array<tree>& nodes, i32 step, i32 indent) {
  string out;
  for (const tree* node : nodes) append_pretty(out, *node, step, indent, closing::self_closing);
  return out;
}

string to_string(const tree& node, string_const_ref format_name) {
  string out;
  append_format_argument(out, node, format_name);
  return out;
}

bool write(const tree& node, serializer& sink) {
  string text;
  append_pretty(text, node, 2, 0, closing::self_closing);
  const array_const_ref<u8> bytes(reinterpret_cast<const u8*>(text.data()), text.size());
  return sink.write(bytes) == static_cast<u64>(bytes.size());
}

bool save_file(const tree& node, const filesystem2::path& file) noexcept {
  try {
    string text;
    append_pretty(text, node, 2, 0, closing::self_closing);
    return filesystem2::write_file_replacing(
        file.to_wstring(), array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size()));
  } catch (...) {
    return false;
  }
}

void append_format_argument(string& out, const tree& value, string_const_ref option) {
  if (option == string_const_ref("pretty")) {
    append_pretty(out, value, 2, 0, closing::self_closing);
  } else if (option == string_const_ref("openxcap")) {
    append_pretty(out, value, 2, 0, closing::start_and_end_tag);
  } else {
    append_compact(out, value, closing::self_closing);
  }
}

}  // namespace orv::xml
