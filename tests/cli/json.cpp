/*
 * Turns one text into a Json value, or into nothing when the text is not accepted. The bytes are
 * first checked as UTF-8, then read by recursive descent: the next character decides which kind of
 * value follows, and objects and arrays call back for the values they hold. The methods share one
 * position in the text, which moves forward as characters are taken. A failure at any depth passes
 * up as an empty optional, without a reason or a place.
 */
#include "json.h"

#include <cstdlib>

namespace quillon::test {
namespace {

// Good for one document, as the position is never set back. It refers to the caller's text, which
// must outlive it.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  std::optional<Json> document() {
    auto v = value();
    space();
    // Only white space may follow the value, so two objects on one line are refused.
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves on only when the whole word matches, so the caller can try another word at the same
  // place.
  bool literal(const char* word) {
    std::string w = word;
    if (s_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    return true;
  }

  std::optional<Json> value() {
    space();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Json{*text};
    }
    if (literal("true")) return Json{true};
    if (literal("false")) return Json{false};
    if (literal("null")) return Json{nullptr};
    // Whatever starts no other kind ends up here, and is refused when no number can be read.
    return number();
  }

  std::optional<Json> number() {
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // Marks the place after the minus, so that a lone minus is seen to have no digits.
    std::size_t digits = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                              s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
      ++i_;
    }
    if (i_ == digits) return std::nullopt;
    std::string text = s_.substr(start, i_ - start);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod must use up the whole run: 1.5e3 gives 1500, but 1-2 stops at the second minus and is
    // refused.
    if (*end != '\0') return std::nullopt;
    return Json{v};
  }

  std::optional<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      // A raw control character, such as a line break, must be written as an escape.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          auto code = hex4();
          if (!code) return std::nullopt;
          // A character beyond the first plane comes as two escapes.
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            // The second half must follow at once. D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200, which is 0x1F600.
            if (!literal("\\u")) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
            return std::nullopt;
          }
          appendUtf8(out, *code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<long> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char* end = nullptr;
    std::string hex = s_.substr(i_, 4);
    long code = std::strtol(hex.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    i_ += 4;
    return code;
  }

  // Example: 0xE9 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void appendUtf8(std::string& out, long code) {
    auto put = [&](long c) { out += static_cast<char>(c); };
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
  }

  std::optional<Json> object() {
    ++i_;
    auto obj = std::make_shared<Json::Object>();
    space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json{obj};
    }
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      space();
      if (i_ >= s_.size() || s_[i_++] != ':') return std::nullopt;
      auto v = value();
      // A key given twice makes the object invalid; neither value wins.
      if (!v || obj->count(*key) != 0) return std::nullopt;
      (*obj)[*key] = *v;
      space();
      if (i_ >= s_.size()) return std::nullopt;
      char c = s_[i_++];
      if (c == '}') return Json{obj};
      if (c != ',') return std::nullopt;
    }
  }

  // The empty array is handled before the loop, so a comma must be followed by a value and [1,] is
  // refused.
  std::optional<Json> array() {
    ++i_;
    auto arr = std::make_shared<Json::Array>();
    space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json{arr};
    }
    for (;;) {
      auto v = value();
      if (!v) return std::nullopt;
      arr->push_back(*v);
      space();
      if (i_ >= s_.size()) return std::nullopt;
      char c = s_[i_++];
      if (c == ']') return Json{arr};
      if (c != ',') return std::nullopt;
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

// JSON text is UTF-8: a byte that starts no character, or a sequence cut
// short, overlong or beyond U+10FFFF, makes no JSON.
bool validUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C0 and C1 could only start overlong forms, and bytes from F5 up would lie beyond U+10FFFF,
    // so they get length 0.
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    unsigned char second = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    // The second byte settles what the first leaves open: E0 9F BF is an overlong U+07FF, and ED
    // A0 80 would be the surrogate U+D800.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::optional<Json> parseJson(const std::string& text) {
  // The check comes first because the reader copies bytes above 0x7F into strings as they are.
  if (!validUtf8(text)) return std::nullopt;
  return Reader(text).document();
}

}  // namespace quillon::test
