#include "tools/upgrade_pack/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/input_file.h"
#include "tools/upgrade_pack/json.h"

namespace orvel {
namespace pack {
namespace {

// A recipe is a few hundred bytes; anything this large is not one.
const off_t kMaxManifestBytes = 1024 * 1024;

const char kHexSuffix[] = "_hex";
const char kComment[] = "comment";
const char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

bool ReadWhole(const std::string& path, std::string& text, std::string& message) {
  struct stat status;
  posix::UniqueFd fd(OpenRegularInput(path, "manifest " + path, status, message));
  if (!fd.Valid()) {
    return false;
  }
  // Tested before the buffer is sized, so the file's size cannot cause an allocation much above
  // the limit.
  if (status.st_size > kMaxManifestBytes) {
    message = "manifest " + path + " is " + std::to_string(status.st_size) +
              " bytes; a manifest holds at most " + std::to_string(kMaxManifestBytes);
    return false;
  }
  // One byte more than the size reported, to notice growth: for a file of 100 bytes, 101 are asked
  // for, and getting 101 means it grew. It also keeps &text[0] a real byte when the file is empty.
  text.resize(static_cast<size_t>(status.st_size) + 1);
  ssize_t got = posix::ReadFull(fd.Get(), &text[0], text.size());
  if (got < 0) {
    message = "cannot read manifest " + path + ": " + std::strerror(errno);
    return false;
  }
  if (got > status.st_size) {
    message = "manifest " + path + " grew while being read";
    return false;
  }
  // Drops the extra byte, and also the unread tail if the file became shorter meanwhile.
  text.resize(static_cast<size_t>(got));
  return true;
}

// Turns "4F52" into the two bytes "OR". An odd length fails and an empty string gives no bytes.
// The two arguments must be different strings, because bytes is cleared before hex is read; after
// a failure bytes may hold the pairs already decoded.
bool HexToBytes(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint64_t byte;
    if (!ParseUnsigned("0x" + hex.substr(i, 2), 0xFF, byte)) {
      return false;
    }
    bytes += static_cast<char>(byte);
  }
  return true;
}

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {}

  // Returns false in every case, so that a caller can record the message and leave in one
  // statement.
  bool Fail(const json::Value& at, const std::string& what) {
    message_ = path_ + ": " + at.Where() + ": " + what;
    return false;
  }

  bool Expect(const json::Value& value, json::Type type, const std::string& what) {
    if (value.type != type) {
      return Fail(
          value, what + " must be " + json::TypeName(type) + ", not " + json::TypeName(value.type));
    }
    return true;
  }

  // Takes one member that names a field of the table (or is NAME_hex for a text field).
  bool Field(const pack::Field* begin, const pack::Field* end, const std::string& name,
             const json::Value& value, FieldValues& out) {
    std::string fieldName = name;
    bool hex = false;
    const size_t suffix = sizeof kHexSuffix - 1;
    // The strict comparison leaves a member called just "_hex" alone, as removing the suffix would
    // leave an empty field name.
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kHexSuffix) == 0) {
      fieldName = name.substr(0, name.size() - suffix);
      hex = true;
    }
    const pack::Field* field = FindField(begin, end, fieldName);
    // The suffix is accepted for text fields only; on a number field the name counts as unknown.
    if (field == nullptr || (hex && field->kind != FieldKind::kText)) {
      return Fail(value, "unknown member \"" + name + "\"");
    }
    std::string text;
    if (field->kind == FieldKind::kNumber) {
      // A number as JSON writes it, or as a string in the command line's forms (0x...).
      if (value.type != json::Type::kNumber && value.type != json::Type::kString) {
        return Fail(value, "\"" + name + "\" must be a number or a string, not " +
                               json::TypeName(value.type));
      }
      // The parser keeps numbers as written, so 16 and "0x10" both arrive as text here and
      // CheckFieldValue judges them the same way.
      text = value.text;
    } else {
      if (!Expect(value, json::Type::kString, "\"" + name + "\"")) {
        return false;
      }
      text = value.text;
      if (hex && !HexToBytes(value.text, text)) {
        return Fail(value, "\"" + name + "\" must be pairs of hex digits");
      }
    }
    // The parser already refuses repeated names, so a field can be present here only if both NAME
    // and NAME_hex were written.
    if (out.count(fieldName) != 0) {
      return Fail(value, "\"" + fieldName + "\" given twice, as text and as hex");
    }
    std::string why;
    // Runs on the decoded bytes when the member was given in hex, and before the store, so that
    // the map holds checked values only.
    if (!CheckFieldValue(*field, text, "\"" + name + "\"", why)) {
      return Fail(value, why);
    }
    out[fieldName] = text;
    return true;
  }

  // With the manifest at "build/pack.json", "fw.bin" becomes "build/fw.bin". An absolute file is
  // kept, and so is any file when the manifest's path has no slash, since the manifest is then in
  // the working directory.
  std::string Resolve(const std::string& file) const {
    size_t slash = path_.rfind('/');
    if (file[0] == '/' || slash == std::string::npos) {
      return file;
    }
    return path_.substr(0, slash + 1) + file;
  }

  bool Component(const json::Value& value, size_t index, ComponentSpec& spec) {
    const std::string what = "component " + std::to_string(index);
    if (!Expect(value, json::Type::kObject, what)) {
      return false;
    }
    for (const auto& member : value.members) {
      if (member.first == kComment) {
        continue;
      }
      if (member.first == "file") {
        if (!Expect(member.second, json::Type::kString, "\"file\"")) {
          return false;
        }
        if (member.second.text.empty() || member.second.text.find('\0') != std::string::npos) {
          return Fail(member.second,
                      "\"file\" must name a file; leave it out for an empty "
                      "component");
        }
        spec.path = Resolve(member.second.text);
        continue;
      }
      if (!Field(std::begin(kComponentFields), std::end(kComponentFields), member.first,
                 member.second, spec.fields)) {
        return false;
      }
    }
    return true;
  }

  bool Top(const json::Value& top, Recipe& recipe) {
    if (!Expect(top, json::Type::kObject, "the manifest")) {
      return false;
    }
    const json::Value* components = nullptr;
    for (const auto& member : top.members) {
      if (member.first == kComment) {
        continue;
      }
      if (member.first == "header") {
        if (!Expect(member.second, json::Type::kObject, "\"header\"")) {
          return false;
        }
        for (const auto& field : member.second.members) {
          if (!Field(std::begin(kFileHeaderFields), std::end(kFileHeaderFields), field.first,
                     field.second, recipe.header)) {
            return false;
          }
        }
      } else if (member.first == "components") {
        if (!Expect(member.second, json::Type::kArray, "\"components\"")) {
          return false;
        }
        // Only remembered here and read after the loop, so errors in the header or in unknown
        // members are reported first, whatever order the manifest uses. The pointer stays good
        // because the tree is not changed.
        components = &member.second;
      } else {
        return Fail(member.second, "unknown member \"" + member.first + "\"");
      }
    }
    if (components == nullptr || components->items.empty()) {
      return Fail(top, "\"components\" must list at least one component");
    }
    for (size_t i = 0; i < components->items.size(); ++i) {
      recipe.components.emplace_back();
      if (!Component(components->items[i], i, recipe.components.back())) {
        return false;
      }
    }
    return true;
  }

  const std::string& Message() const { return message_; }

 private:
  std::string path_;
  std::string message_;
};

}  // namespace

bool ReadManifest(const std::string& path, Recipe& recipe, std::string& message) {
  std::string text;
  if (!ReadWhole(path, text, message)) {
    return false;
  }
  // Editors that save UTF-8 with a byte-order mark put one before the text; it says nothing a
  // UTF-8 reader needs, and RFC 8259 lets a parser ignore it. Lines and columns count from
  // after it, as those editors show them.
  if (text.compare(0, sizeof kUtf8ByteOrderMark - 1, kUtf8ByteOrderMark) == 0) {
    text.erase(0, sizeof kUtf8ByteOrderMark - 1);
  }
  json::Value top;
  std::string why;
  if (!json::Parse(text, top, why)) {
    message = path + ": " + why;
    return false;
  }
  Reader reader(path);
  recipe = Recipe();
  if (!reader.Top(top, recipe)) {
    message = reader.Message();
    return false;
  }
  return true;
}

}  // namespace pack
}  // namespace orvel
