#include "orv_test_json.h"

#include <gtest/gtest.h>

#include "orv_ascii.h"

namespace orv::testing_support {
namespace {

class reader {
 public:
  explicit reader(const std::string& text) : text_(text) {}

  json value() {
    skip_space();
    json v;
    if (at_end()) return fail("unexpected end");
    const char c = text_[pos_];
    if (c == '{') {
      v.type = json::kind::object;
      ++pos_;
      if (consume('}')) return v;
      do {
        skip_space();
        const std::string name = string_value();
        if (!consume(':')) return fail("expected ':'");
        v.members[name] = value();
      } while (consume(','));
      if (!consume('}')) return fail("expected '}'");
    } else if (c == '[') {
      v.type = json::kind::array;
      ++pos_;
      if (consume(']')) return v;
      do {
        v.items.push_back(value());
      } while (consume(','));
      if (!consume(']')) return fail("expected ']'");
    } else if (c == '"') {
      v.type = json::kind::string;
      v.text = string_value();
    } else if (text_.compare(pos_, 4, "true") == 0 || text_.compare(pos_, 5, "false") == 0) {
      v.type = json::kind::boolean;
      v.boolean = c == 't';
      pos_ += v.boolean ? 4 : 5;
    } else if (text_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
    } else {
      v.type = json::kind::number;
      const std::size_t start = pos_;
      while (!at_end() && std::string("+-.0123456789eE").find(text_[pos_]) != std::string::npos) ++pos_;
      if (pos_ == start) return fail("unexpected character");
      v.text = text_.substr(start, pos_ - start);
    }
    return v;
  }

  void finish() {
    skip_space();
    if (!at_end()) fail("trailing characters");
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_space() {
    while (!at_end() && ascii::is_markup_space(text_[pos_])) {
      ++pos_;
    }
  }
  bool consume(char c) {
    skip_space();
    if (!at_end() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  json fail(const char* what) {
    ADD_FAILURE() << "JSON: " << what << " at offset " << pos_;
    pos_ = text_.size();
    return json();
  }

  // A string; \uXXXX escapes are written as UTF-8.
  std::string string_value() {
    std::string out;
    if (!consume('"')) {
      fail("expected a string");
      return out;
    }
    while (!at_end() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) break;
      c = text_[pos_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | code >> 12);
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
          }
          break;
        }
        default:
          out += c;
          break;
      }
    }
    if (!consume('"')) fail("unterminated string");
    return out;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

const json& json::operator[](const std::string& name) const {
  static const json none;
  const auto found = members.find(name);
  return found == members.end() ? none : found->second;
}

json json::parse(const std::string& document) {
  reader r(document);
  json v = r.value();
  r.finish();
  return v;
}

}  // namespace orv::testing_support
