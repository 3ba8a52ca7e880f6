/*
 * Turns a JSON text into a tree of Value nodes by recursive descent, stopping at the first fault
 * with its line and column. Parse makes a Parser, whose Document checks the entire text for UTF-8
 * before ParseValue reads anything. ParseValue picks a routine by the first byte, and arrays and
 * objects call it again one level deeper. They share one offset, at_, which must stand on the
 * fault when Fail is called, since the reported position is worked out from it. Numbers stay text,
 * so no digits are lost here.
 */
#include "tools/upgrade_pack/json.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace orvel {
namespace pack {
namespace json {
namespace {

// Nesting deeper than any manifest needs is refused rather than recursed into without bound.
const int kMaxDepth = 64;

// A JSON text is UTF-8, and its strings are passed on as the fields' bytes: bytes that are not
// UTF-8 are refused rather than guessed at, and the refusal says how to give them.
const char kExactBytesHint[] = "give a text field's exact bytes as NAME_hex";

// "C0 AF": count bytes of text from at, as a message shows them.
std::string HexBytes(const std::string& text, size_t at, size_t count) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(text[at + i]));
    out += (i == 0 ? "" : " ");
    out += two;
  }
  return out;
}

// Length of the UTF-8 sequence that begins at text[at], or 0 with why set when the bytes there
// are not one (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF).
size_t Utf8Sequence(const std::string& text, size_t at, std::string& why) {
  // The lead byte gives the length and the smallest code point that needs it; each continuation
  // byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then 0x20AC, which is at least 0x800,
  // so 3 is returned. at must lie inside the text.
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t code;
  uint32_t least;
  if (lead < 0x80) {
    return 1;
  } else if (lead < 0xC0) {
    why = "stray continuation byte " + HexBytes(text, at, 1);
    return 0;
  } else if (lead < 0xE0) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead < 0xF0) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead < 0xF8) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    why = "byte " + HexBytes(text, at, 1) + ", which UTF-8 never uses";
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // The size is tested first, so nothing is read past the end of the text. i is then the number
    // of good bytes, and the message shows just those.
    if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
      why = "truncated sequence " + HexBytes(text, at, i);
      return 0;
    }
    code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  // C0 AF decodes to 0x2F, which is below 0x80 and fits one byte, so the two-byte form is refused.
  if (code < least) {
    why = "overlong form " + HexBytes(text, at, length);
  } else if (code >= 0xD800 && code < 0xE000) {
    why = "surrogate " + HexBytes(text, at, length);
  } else if (code > 0x10FFFF) {
    // Lead bytes F5 to F7 pass the length test above and end here, as does F4 90 80 80, which is
    // 0x110000.
    why = "code point past U+10FFFF " + HexBytes(text, at, length);
  } else {
    return length;
  }
  return 0;
}

// Holds the state of one pass over one text: nothing sets at_ back for a second Document call.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool Document(Value& value, std::string& message) {
    if (!CheckUtf8()) {
      message = error_;
      return false;
    }
    SkipSpace();
    if (!ParseValue(value, 0)) {
      message = error_;
      return false;
    }
    SkipSpace();
    // The top level takes one value: in {} {} the second pair of braces is refused.
    if (at_ != text_.size()) {
      Fail("text after the end of the JSON value");
      message = error_;
      return false;
    }
    return true;
  }

 private:
  // Returns false so that a caller can fail and return in one statement. The position is computed
  // here, so a caller whose fault lies elsewhere must move at_ first.
  bool Fail(const std::string& what) {
    error_ = Position() + ": " + what;
    return false;
  }

  // Line and column of at_, counted on from the last place asked for: values are marked in
  // order, so the text is scanned once.
  void LineColumn(int& line, int& column) {
    // at_ goes backwards when the fault lies behind it, as with a repeated name; counting then
    // starts over.
    if (at_ < counted_) {
      counted_ = 0;
      line_ = column_ = 1;
    }
    for (; counted_ < at_ && counted_ < text_.size(); ++counted_) {
      if (text_[counted_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        // Counts bytes, so a two-byte character moves the column by 2.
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

  // Checked once over the whole text, so that the parse below takes bytes of 0x80 and up as
  // parts of characters, and a manifest that is not UTF-8 is refused wherever its fault lies.
  bool CheckUtf8() {
    std::string why;
    for (size_t i = 0; i < text_.size();) {
      size_t length = Utf8Sequence(text_, i, why);
      if (length == 0) {
        at_ = i;
        return Fail("not UTF-8 (" + why + "); " + kExactBytesHint);
      }
      i += length;
    }
    return true;
  }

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
    // Checks the word only, not what follows: in truex the x is left for the caller, which refuses
    // it.
    if (text_.compare(at_, w.size(), w) != 0) {
      return Fail("not a JSON value");
    }
    at_ += w.size();
    return true;
  }

  bool ParseValue(Value& value, int depth) {
    // The outermost value is at depth 0, so a value at depth 64 is still parsed and one at 65 is
    // refused.
    if (depth > kMaxDepth) {
      return Fail("nested more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    // Marked before a byte is consumed; the callers have skipped the space, so the mark is on the
    // value's first character.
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
    // A leading 0 must stand alone: 012 takes the 0 and leaves 12, which the caller then refuses.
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
    // Kept as written, sign and exponent included; no range is checked here.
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
        // Steps back so that the reported column is that of the bad digit.
        --at_;
        return Fail("\\u needs four hex digits");
      }
    }
    return true;
  }

  // Splits the code point into six-bit groups, highest first: 0x20AC gives E2 82 AC. ParseString
  // joins or refuses surrogates before calling, so none is encoded here.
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

  // Expects at_ on the opening quote and leaves it just after the closing one. Bytes outside
  // escapes are copied as they stand, since CheckUtf8 has been over them.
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
          // A surrogate is half of a pair of escapes that make one code point; alone it is no
          // character, and refused where its escape begins.
          const size_t escapeAt = at_ - 2;
          uint32_t unit = 0;
          if (!Hex4(unit)) {
            return false;
          }
          if (unit >= 0xD800 && unit < 0xDC00) {
            uint32_t low = 0;
            // At the end of the text compare sees an empty piece and reports a difference, so a
            // high surrogate there is refused too.
            if (text_.compare(at_, 2, "\\u") != 0) {
              at_ = escapeAt;
              return Fail(std::string("a high surrogate must be followed by a low one; ") +
                          kExactBytesHint);
            }
            at_ += 2;
            if (!Hex4(low)) {
              return false;
            }
            if (low < 0xDC00 || low >= 0xE000) {
              at_ = escapeAt;
              return Fail(std::string("a high surrogate must be followed by a low one; ") +
                          kExactBytesHint);
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            at_ = escapeAt;
            return Fail(std::string("a low surrogate without a high one; ") + kExactBytesHint);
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
      // The element is added first and parsed in place, so no finished subtree is copied. The
      // reference stays good because deeper parsing adds to the element's own lists, not to this
      // one.
      value.items.emplace_back();
      if (!ParseValue(value.items.back(), depth + 1)) {
        return false;
      }
      SkipSpace();
      if (Take(',')) {
        // Goes back to expecting a value, so the trailing comma in [1,] is refused.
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
    // Names seen so far, to refuse one given again without comparing it with every other: an
    // object of a large manifest holds a hundred thousand of them.
    std::set<std::string> names;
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
      if (!names.insert(name).second) {
        at_ = nameAt;
        return Fail("\"" + name + "\" given twice");
      }
      SkipSpace();
      if (!Take(':')) {
        return Fail("expected ':' after a member name");
      }
      SkipSpace();
      // members keeps the order of the text; names serves only to find repeats.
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
  // line_ and column_ belong to this offset, not to at_; the three change together.
  size_t counted_ = 0;
  int line_ = 1, column_ = 1;
  std::string error_;
};

}  // namespace

// Gives phrases with their article, ready to go into a message. With no default label, a compiler
// that checks enum switches can point out a type added without one.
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

// Same wording as Parser::Position, so errors found after parsing read like those of the parser;
// keep both alike.
std::string Value::Where() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool Parse(const std::string& text, Value& value, std::string& message) {
  // Starts from a fresh value, so nothing from an earlier parse remains. After a false result it
  // may hold the part parsed so far and is not to be used.
  value = Value();
  return Parser(text).Document(value, message);
}

}  // namespace json
}  // namespace pack
}  // namespace orvel
