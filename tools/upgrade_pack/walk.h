// The tool's own walk over a container: the device's order and stopping rule, but it goes on past
// a bad digest so that every component gets its verdict, and it keeps for each component what a
// build compares (digests of the payload alone, the stored and the computed header digest). The
// records are parsed by the product's own parsers. info shows the result, with the whole file's
// SHA-256 taken in the same pass; verify and extract take from it the reason behind the device
// reader's refusal.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_WALK_H
#define ORVEL_TOOLS_UPGRADE_PACK_WALK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/upgrade_file.h"
#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/sha256.h"

namespace orvel {
namespace pack {

enum class Digest { kGood, kBad, kTruncated };

const char* DigestName(Digest digest);

struct Row {
  upgradeFile::InnerFileInformation record;
  uint64_t offset = 0;  // of the payload
  Digest digest = Digest::kGood;
  // Unset (all zero) when the payload is truncated.
  uint8_t computed[kDigestSize] = {};  // over the header's first 112 bytes and the payload
  uint8_t payloadMd5[kDigestSize] = {};
  uint8_t payloadSha256[Sha256::kDigestSize] = {};
};

struct Report {
  bool haveHeader = false;  // identity matched, the fields were read
  bool headerDigestGood = false;
  upgradeFile::UpgradeFileInformation header;
  uint8_t headerComputed[kDigestSize] = {};
  std::vector<Row> rows;
  size_t givenComponents = 0;  // component headers in the file, reached or not
  std::string validatorStart;  // the first bytes of component 2
  // Each begins with what it is about: "file header: ..." or "component N: ...".
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  // Of every byte of the file, trailing ones included; all zero unless asked for.
  uint8_t fileSha256[Sha256::kDigestSize] = {};
};

// Whether the walk also digests the whole file, reading on to its end after the last record.
enum class WholeFile { kSkip, kDigest };

// False only when the file cannot be read at all, or to its end when digesting it (message says
// why).
bool Walk(const std::string& path, WholeFile whole, Report& report, std::string& message);

}  // namespace pack
}  // namespace orvel

#endif
