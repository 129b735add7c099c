/*
 * Parses XML property-list text into a tree of Value nodes using a recursive-descent Parser that
 * moves a single cursor through the string. document() expects one plist element holding exactly
 * one value, with only whitespace, declarations or comments around it. value() recurses into
 * arrays and dicts and caps nesting at 64 levels. open_tag records in self_closed_ whether the tag
 * it just read ended in '/', and each caller tests that flag before opening another tag. Element
 * text is entity-decoded, and numeric references are re-encoded as UTF-8.
 */
#include "platform/audio/plist.h"

#include <cstdlib>

namespace hal::plist {

// Returns null both when this value is not a dictionary and when the key is absent; otherwise it
// points at the entry inside the shared map.
const Value* Value::find(const std::string& key) const {
  const Dict* d = dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

namespace {

// Holds a reference to the input, not a copy, so the text must outlive the parser; parse() keeps
// both within one call.
class Parser {
public:
  explicit Parser(const std::string& s) : s_(s) {}

  std::optional<Value> document() {
    skip_misc();
    std::string tag;
    if (!open_tag(&tag) || tag != "plist") return std::nullopt;
    // A bare <plist/> holds no value, so it is refused rather than read as empty.
    if (self_closed_) return std::nullopt;
    auto v = value();
    if (!v) return std::nullopt;
    skip_misc();
    if (!close_tag("plist")) return std::nullopt;
    skip_misc();
    // Any trailing text other than whitespace, declarations or comments makes the whole document
    // invalid.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

private:
  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Whitespace, the XML declaration, comments and the document type.
  void skip_misc() {
    for (;;) {
      skip_space();
      // A declaration or doctype ends at the first '>'; an unterminated one consumes the rest of
      // the input.
      if (s_.compare(pos_, 5, "<?xml") == 0 || s_.compare(pos_, 9, "<!DOCTYPE") == 0) {
        size_t end = s_.find('>', pos_);
        pos_ = end == std::string::npos ? s_.size() : end + 1;
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        size_t end = s_.find("-->", pos_);
        pos_ = end == std::string::npos ? s_.size() : end + 3;
      } else {
        return;
      }
    }
  }

  // "<name attr...>" or "<name/>"; attributes are ignored.
  bool open_tag(std::string* name) {
    skip_misc();
    // Refuses '</' so a closing tag is never taken for an element's opening.
    if (pos_ >= s_.size() || s_[pos_] != '<' || s_.compare(pos_, 2, "</") == 0) return false;
    size_t end = s_.find('>', pos_);
    if (end == std::string::npos) return false;
    std::string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    // The flag is overwritten by every open_tag call. For '<dict/>', inner is 'dict/', the flag is
    // set and the name becomes 'dict'.
    self_closed_ = !inner.empty() && inner.back() == '/';
    if (self_closed_) inner.pop_back();
    // The name stops at the first whitespace: for 'plist version="1.0"', sp is 5 and the name is
    // 'plist'; npos keeps the whole string.
    size_t sp = inner.find_first_of(" \t\r\n");
    *name = inner.substr(0, sp);
    if (name->empty()) return false;
    pos_ = end + 1;
    return true;
  }

  bool close_tag(const std::string& name) {
    skip_misc();
    std::string want = "</" + name;
    // Matches only the '</name' prefix and then skips to the next '>', so whitespace before '>' is
    // accepted.
    if (s_.compare(pos_, want.size(), want) != 0) return false;
    size_t end = s_.find('>', pos_);
    if (end == std::string::npos) return false;
    pos_ = end + 1;
    return true;
  }

  bool peek_close() {
    skip_misc();
    return s_.compare(pos_, 2, "</") == 0;
  }

  // Takes the raw text up to the first '</name'; any markup inside is then rejected by unescape's
  // '<' check.
  std::optional<std::string> text_until_close(const std::string& name) {
    size_t end = s_.find("</" + name, pos_);
    if (end == std::string::npos) return std::nullopt;
    std::string raw = s_.substr(pos_, end - pos_);
    pos_ = end;
    if (!close_tag(name)) return std::nullopt;
    return unescape(raw);
  }

  static std::optional<std::string> unescape(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A '<' in element text means markup where only text may be, so the element is rejected.
      if (raw[i] == '<') return std::nullopt;
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      // An entity runs to the next ';'. For example, '&amp;' gives ent 'amp' and appends '&'.
      size_t semi = raw.find(';', i);
      if (semi == std::string::npos) return std::nullopt;
      std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp")
        out += '&';
      else if (ent == "lt")
        out += '<';
      else if (ent == "gt")
        out += '>';
      else if (ent == "quot")
        out += '"';
      else if (ent == "apos")
        out += '\'';
      else if (!ent.empty() && ent[0] == '#') {
        // '#x41' is read as hex after two characters and '#65' as decimal after one; both give 65,
        // which is 'A'.
        long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                      ? std::strtol(ent.c_str() + 2, nullptr, 16)
                      : std::strtol(ent.c_str() + 1, nullptr, 10);
        // Zero, negatives and values past the last Unicode code point are refused.
        if (cp <= 0 || cp > 0x10FFFF) return std::nullopt;
        if (cp < 0x80) {
          out += char(cp);
        } else if (cp < 0x800) {
          // Two-byte UTF-8: code point 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
          out += char(0xC0 | (cp >> 6));
          out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += char(0xE0 | (cp >> 12));
          out += char(0x80 | ((cp >> 6) & 0x3F));
          out += char(0x80 | (cp & 0x3F));
        } else {
          out += char(0xF0 | (cp >> 18));
          out += char(0x80 | ((cp >> 12) & 0x3F));
          out += char(0x80 | ((cp >> 6) & 0x3F));
          out += char(0x80 | (cp & 0x3F));
        }
      } else {
        return std::nullopt;
      }
      // Jumps to the ';' so the loop's increment resumes just after the entity.
      i = semi;
    }
    return out;
  }

  std::optional<Value> value() {
    // Each nested value counts one level, so a 65th level fails instead of exhausting the stack;
    // the decrement runs on failure too, keeping the count balanced.
    if (++depth_ > 64) return std::nullopt;
    auto v = value_inner();
    --depth_;
    return v;
  }

  std::optional<Value> value_inner() {
    std::string tag;
    if (!open_tag(&tag)) return std::nullopt;
    if (tag == "true" || tag == "false") {
      // Both '<true/>' and '<true></true>' are accepted, and the boolean comes from the tag name
      // itself.
      if (!self_closed_ && !close_tag(tag)) return std::nullopt;
      return Value{tag == "true"};
    }
    if (self_closed_) {
      // Empty text elements become empty strings, and empty dicts and arrays become fresh empty
      // containers; any other self-closed tag, such as integer or real, is an error.
      if (tag == "string" || tag == "data" || tag == "date") return Value{std::string()};
      if (tag == "dict") return Value{std::make_shared<Dict>()};
      if (tag == "array") return Value{std::make_shared<Array>()};
      return std::nullopt;
    }
    if (tag == "string" || tag == "data" || tag == "date") {
      auto t = text_until_close(tag);
      if (!t) return std::nullopt;
      return Value{*t};
    }
    if (tag == "integer" || tag == "real") {
      auto t = text_until_close(tag);
      // Empty number text is refused up front, since strtoll of '' would give 0 with end already
      // at the terminator.
      if (!t || t->empty()) return std::nullopt;
      char* end = nullptr;
      if (tag == "integer") {
        long long n = std::strtoll(t->c_str(), &end, 10);
        // Leading whitespace is skipped by strtoll, but anything left after the number is
        // rejected, as in '<integer>5 </integer>'.
        if (*end) return std::nullopt;
        return Value{n};
      }
      double d = std::strtod(t->c_str(), &end);
      if (*end) return std::nullopt;
      return Value{d};
    }
    if (tag == "array") {
      auto a = std::make_shared<Array>();
      // Reads values until a closing tag appears, which must then be </array>.
      while (!peek_close()) {
        auto v = value();
        if (!v) return std::nullopt;
        a->push_back(std::move(*v));
      }
      if (!close_tag("array")) return std::nullopt;
      return Value{a};
    }
    if (tag == "dict") {
      auto d = std::make_shared<Dict>();
      while (!peek_close()) {
        std::string k;
        // Each entry must be a <key>…</key> element followed by exactly one value; a self-closed
        // <key/> is refused, and a repeated key keeps the later value.
        if (!open_tag(&k) || k != "key" || self_closed_) return std::nullopt;
        auto key = text_until_close("key");
        if (!key) return std::nullopt;
        auto v = value();
        if (!v) return std::nullopt;
        (*d)[*key] = std::move(*v);
      }
      if (!close_tag("dict")) return std::nullopt;
      return Value{d};
    }
    return std::nullopt;
  }

  const std::string& s_;
  size_t pos_ = 0;
  bool self_closed_ = false;
  // Current nesting depth of value() calls, capped at 64.
  int depth_ = 0;
};

} // namespace

// Each call builds a fresh parser, so no state carries over between documents.
std::optional<Value> parse(const std::string& xml) { return Parser(xml).document(); }

} // namespace hal::plist
