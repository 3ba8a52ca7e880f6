// The recipe of a container as create takes it: the file header's fields and the components in
// order, from the command line or from a JSON manifest kept beside the build's other sources.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_MANIFEST_H
#define ORVEL_TOOLS_UPGRADE_PACK_MANIFEST_H

#include <map>
#include <string>
#include <vector>

namespace orvel {
namespace pack {

// Field name to value: a text's bytes, or a number as decimal or 0x-hexadecimal text. Every value
// has been checked against its field.
using FieldValues = std::map<std::string, std::string>;

struct ComponentSpec {
  std::string path;  // empty for an empty component
  FieldValues fields;
};

struct Recipe {
  FieldValues header;
  std::vector<ComponentSpec> components;
};

// Reads a manifest:
//   {"header": {FIELD: VALUE, ...},
//    "components": [{"file": PATH, FIELD: VALUE, ...}, {}, ...]}
// FIELD is a field's name; a text field may instead be given as NAME_hex with its bytes in hex.
// A component without "file" is empty. Relative paths are taken from the manifest's directory.
// "comment" members are allowed at the top and in components. False, with message saying
// where and why, on anything else.
bool ReadManifest(const std::string& path, Recipe& recipe, std::string& message);

}  // namespace pack
}  // namespace orvel

#endif
