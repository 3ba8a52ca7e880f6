// A small JSON reader for the manifests create takes: RFC 8259 values in a text that must be
// UTF-8 throughout, objects kept in the order written and with repeated names refused, strings
// as UTF-8 bytes (a \u escape of a lone surrogate refused), numbers as the text written (the
// caller decides what range it accepts). Errors say where, by line and column.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_JSON_H
#define ORVEL_TOOLS_UPGRADE_PACK_JSON_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvel {
namespace pack {
namespace json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

const char* TypeName(Type type);

struct Value {
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's bytes, or a number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  int line = 0, column = 0;  // where the value starts, from 1

  // "line L, column C"
  std::string Where() const;
};

// False with message set ("line L, column C: ...") when text is not one JSON value.
bool Parse(const std::string& text, Value& value, std::string& message);

}  // namespace json
}  // namespace pack
}  // namespace orvel

#endif
