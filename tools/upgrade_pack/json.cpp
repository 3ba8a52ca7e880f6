#include "tools/upgrade_pack/json.h"

#include <cstdint>

namespace orvel {
namespace pack {
namespace json {
namespace {

// Nesting deeper than any manifest needs is refused rather than recursed into without bound.
const int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool Document(Value& value, std::string& message) {
    SkipSpace();
    if (!ParseValue(value, 0)) {
      message = error_;
      return false;
    }
    SkipSpace();
    if (at_ != text_.size()) {
      Fail("text after the end of the JSON value");
      message = error_;
      return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    error_ = Position() + ": " + what;
    return false;
  }

  // Line and column of at_, counted on from the last place asked for: values are marked in
  // order, so the text is scanned once.
  void LineColumn(int& line, int& column) {
    if (at_ < counted_) {
      counted_ = 0;
      line_ = column_ = 1;
    }
    for (; counted_ < at_ && counted_ < text_.size(); ++counted_) {
      if (text_[counted_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
    line = line_;
    column = column_;
  }

  std::string Position() {
    int line, column;
    LineColumn(line, column);
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  void Mark(Value& value) { LineColumn(value.line, value.column); }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Steps over c when it comes next.
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool Literal(const char* word) {
    std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) {
      return Fail("not a JSON value");
    }
    at_ += w.size();
    return true;
  }

  bool ParseValue(Value& value, int depth) {
    if (depth > kMaxDepth) {
      return Fail("nested more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    Mark(value);
    if (at_ >= text_.size()) {
      return Fail("the text ends where a value should be");
    }
    char c = text_[at_];
    switch (c) {
      case '{':
        return ParseObject(value, depth);
      case '[':
        return ParseArray(value, depth);
      case '"':
        value.type = Type::kString;
        return ParseString(value.text);
      case 't':
        value.type = Type::kBool;
        value.boolean = true;
        return Literal("true");
      case 'f':
        value.type = Type::kBool;
        return Literal("false");
      case 'n':
        value.type = Type::kNull;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          value.type = Type::kNumber;
          return ParseNumber(value.text);
        }
        return Fail("not a JSON value");
    }
  }

  bool Digits() {
    size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
    }
    return at_ > start;
  }

  bool ParseNumber(std::string& out) {
    size_t start = at_;
    Take('-');
    if (!Take('0') && !Digits()) {
      return Fail("a number needs digits");
    }
    if (Take('.')) {
      if (!Digits()) {
        return Fail("a number needs digits after '.'");
      }
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) {
        Take('-');
      }
      if (!Digits()) {
        return Fail("a number needs digits in its exponent");
      }
    }
    out = text_.substr(start, at_ - start);
    return true;
  }

  bool Hex4(uint32_t& unit) {
    if (at_ + 4 > text_.size()) {
      return Fail("\\u needs four hex digits");
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        --at_;
        return Fail("\\u needs four hex digits");
      }
    }
    return true;
  }

  static void PutUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool ParseString(std::string& out) {
    ++at_;  // the opening quote
    out.clear();
    for (;;) {
      if (at_ >= text_.size()) {
        return Fail("the text ends inside a string");
      }
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) {
        return Fail("a control character inside a string must be escaped");
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (++at_ >= text_.size()) {
        return Fail("the text ends inside a string");
      }
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(unit)) {
            return false;
          }
          if (unit >= 0xD800 && unit < 0xDC00) {
            uint32_t low = 0;
            if (text_.compare(at_, 2, "\\u") != 0) {
              return Fail("a high surrogate must be followed by a low one");
            }
            at_ += 2;
            if (!Hex4(low)) {
              return false;
            }
            if (low < 0xDC00 || low >= 0xE000) {
              return Fail("a high surrogate must be followed by a low one");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            return Fail("a low surrogate without a high one");
          }
          PutUtf8(unit, out);
          break;
        }
        default:
          --at_;
          return Fail(std::string("unknown escape \\") + e);
      }
    }
  }

  bool ParseArray(Value& value, int depth) {
    value.type = Type::kArray;
    ++at_;
    SkipSpace();
    if (Take(']')) {
      return true;
    }
    for (;;) {
      SkipSpace();
      value.items.emplace_back();
      if (!ParseValue(value.items.back(), depth + 1)) {
        return false;
      }
      SkipSpace();
      if (Take(',')) {
        continue;
      }
      if (Take(']')) {
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool ParseObject(Value& value, int depth) {
    value.type = Type::kObject;
    ++at_;
    SkipSpace();
    if (Take('}')) {
      return true;
    }
    for (;;) {
      SkipSpace();
      if (at_ >= text_.size() || text_[at_] != '"') {
        return Fail("expected a member name in double quotes");
      }
      std::string name;
      size_t nameAt = at_;
      if (!ParseString(name)) {
        return false;
      }
      for (const auto& member : value.members) {
        if (member.first == name) {
          at_ = nameAt;
          return Fail("\"" + name + "\" given twice");
        }
      }
      SkipSpace();
      if (!Take(':')) {
        return Fail("expected ':' after a member name");
      }
      SkipSpace();
      value.members.emplace_back(name, Value());
      if (!ParseValue(value.members.back().second, depth + 1)) {
        return false;
      }
      SkipSpace();
      if (Take(',')) {
        continue;
      }
      if (Take('}')) {
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  const std::string& text_;
  size_t at_ = 0;
  size_t counted_ = 0;
  int line_ = 1, column_ = 1;
  std::string error_;
};

}  // namespace

const char* TypeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kNumber:
      return "a number";
    case Type::kString:
      return "a string";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
  }
  return "";
}

std::string Value::Where() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool Parse(const std::string& text, Value& value, std::string& message) {
  value = Value();
  return Parser(text).Document(value, message);
}

}  // namespace json
}  // namespace pack
}  // namespace orvel
