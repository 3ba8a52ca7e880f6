// libFuzzer target for upgrade-pack's manifest reader, the producer side's outside input. Each
// input becomes the manifest (an in-memory file reached by path) that ReadManifest reads as create
// does, and is parsed again by the JSON reader alone, whose result is held against what can be told
// from the bytes without it: well-formed UTF-8 is judged here by the table of byte ranges of
// well-formed sequences, not by decoding, and a text that is not UTF-8 must be refused at the
// first sequence that is not. Besides the sanitizers' findings, a broken invariant or a leaked
// descriptor aborts the run.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/fuzz/support.h"
#include "tools/upgrade_pack/json.h"
#include "tools/upgrade_pack/manifest.h"

namespace {

namespace json = orvel::pack::json;

const char kNotUtf8[] = "not UTF-8 (";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

int g_input = -1;
std::string g_inputPath;

void Check(bool condition, const char* what) { fuzzing::Check(condition, "manifest_fuzz", what); }

// Well-formed UTF-8 sequences by their bytes' ranges (lead byte range, then each following
// byte's range).
struct Sequence {
  uint8_t low[4];
  uint8_t high[4];
  size_t length;
};
const Sequence kWellFormed[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

// Offset of the first sequence of text that is not well-formed UTF-8, or npos.
size_t FirstIllFormed(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t length = 0;
    for (const Sequence& s : kWellFormed) {
      if (at + s.length > text.size()) continue;
      size_t i = 0;
      while (i < s.length && static_cast<uint8_t>(text[at + i]) >= s.low[i] &&
             static_cast<uint8_t>(text[at + i]) <= s.high[i]) {
        ++i;
      }
      if (i == s.length) {
        length = s.length;
        break;
      }
    }
    if (length == 0) return at;
    at += length;
  }
  return std::string::npos;
}

// "line L, column C" of offset at in text, lines and columns from 1, columns in bytes.
std::string Where(const std::string& text, size_t at) {
  int line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Every string and name of a parsed value is well-formed UTF-8, where \u escapes put it too.
void CheckValue(const json::Value& value, int lines) {
  Check(value.line >= 1 && value.line <= lines && value.column >= 1, "value placed off the text");
  if (value.type == json::Type::kString) {
    Check(FirstIllFormed(value.text) == std::string::npos, "a string is not UTF-8");
  }
  for (const json::Value& item : value.items) CheckValue(item, lines);
  for (const auto& member : value.members) {
    Check(FirstIllFormed(member.first) == std::string::npos, "a name is not UTF-8");
    CheckValue(member.second, lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = fuzzing::MemoryFile("manifest");
  g_inputPath = "/proc/self/fd/" + std::to_string(g_input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(ftruncate(g_input, 0) == 0, "ftruncate");
  Check(pwrite(g_input, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
  const int freeFd = fuzzing::LowestFreeFd();

  orvel::pack::Recipe recipe;
  std::string message;
  const bool read = orvel::pack::ReadManifest(g_inputPath, recipe, message);
  Check(fuzzing::LowestFreeFd() == freeFd, "ReadManifest left a descriptor open");

  // The manifest's reader skips one UTF-8 byte-order mark before the JSON text, and places what
  // it reports after it.
  const std::string body = StartsWith(text, kByteOrderMark) ? text.substr(3) : text;
  json::Value value;
  std::string why;
  const bool parsed = json::Parse(body, value, why);
  Check(!read || parsed, "a manifest was read that does not parse");
  if (read) {
    Check(!recipe.components.empty(), "a recipe without a component");
  } else {
    Check(StartsWith(message, g_inputPath + ": "), "a refusal that does not name the manifest");
  }

  int lines = 1;
  for (char c : body) lines += c == '\n';
  const size_t illFormed = FirstIllFormed(body);
  if (parsed) {
    Check(illFormed == std::string::npos, "a text that is not UTF-8 parsed");
    CheckValue(value, lines);
  } else {
    Check(StartsWith(why, "line "), "a parse error that does not say where");
    Check(message == g_inputPath + ": " + why, "ReadManifest and Parse disagree");
    // The reason follows the place; a name quoted later in it may hold any text.
    const size_t place = why.find(": ");
    Check(place != std::string::npos, "a parse error without a reason");
    const bool notUtf8 = why.compare(place + 2, sizeof kNotUtf8 - 1, kNotUtf8) == 0;
    if (illFormed != std::string::npos) {
      Check(why.compare(0, place, Where(body, illFormed)) == 0 && notUtf8,
            "a text that is not UTF-8 refused elsewhere or otherwise");
    } else {
      Check(!notUtf8, "UTF-8 refused as not UTF-8");
    }
  }
  return 0;
}
