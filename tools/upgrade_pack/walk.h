// The tool's own walk over a container, its one account of the file: which components the
// device's reader reads, where it stops and why, and what follows the point where it accepts.
// It keeps the device's order, stopping rule and 4 GiB limit; for info it goes on past a bad
// digest so that every component gets its verdict. It keeps for each component what a build
// compares (digests of the payload alone, the stored and the computed header digest). The
// records are parsed by the product's own parsers. info shows the account, with the whole
// file's SHA-256 taken in the same pass; verify takes from it what the device's run would trip
// over, and verify and extract the reason behind the device reader's refusal.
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

// kUnchecked: the walk did not read the payload (Reading::kLayout).
enum class Digest { kGood, kBad, kTruncated, kUnchecked };

const char* DigestName(Digest digest);

// The record at which the device's reader gives up.
enum class Record { kNone, kFileHeader, kComponentHeader, kPayload, kComponentDigest };

// The device reader's verdict as the walk reckons it.
struct DeviceVerdict {
  bool accepted = false;
  Record record = Record::kNone;  // kNone while it reads on, and once it accepts
  size_t component = 0;           // the component being read, for the component records
};

struct Row {
  upgradeFile::InnerFileInformation record;
  uint64_t offset = 0;  // of the payload
  Digest digest = Digest::kGood;
  // Unset (all zero) when the payload is truncated or was not read.
  uint8_t computed[kDigestSize] = {};  // over the header's first 112 bytes and the payload
  uint8_t payloadMd5[kDigestSize] = {};
  uint8_t payloadSha256[Sha256::kDigestSize] = {};
};

struct Report {
  bool haveHeader = false;  // identity matched, the fields were read
  bool headerDigestGood = false;
  upgradeFile::UpgradeFileInformation header;
  uint8_t headerComputed[kDigestSize] = {};
  DeviceVerdict device;
  // In file order up to where the payload sizes reach the header's total or the file stops
  // making sense; past a bad digest these are the components the device would read next.
  std::vector<Row> rows;
  // Once the sizes reach the total: whole components that follow, which the device never reads
  // (counted by kComponents and kWholeFile only).
  size_t trailingComponents = 0;
  uint64_t trailingPayloadBytes = 0;
  size_t givenComponents = 0;  // rows and trailing components
  std::string validatorStart;  // the first bytes of component 2
  // Each begins with what it is about: "file header: ..." or "component N: ...". The first is
  // the reason the device's reader refuses the file (and the only one but for the whole
  // account); none when it accepts it.
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  // Of every byte of the file, trailing ones included; all zero unless asked for.
  uint8_t fileSha256[Sha256::kDigestSize] = {};
};

// How much of the file the walk reads. The device's reader stops at the first record it refuses,
// and once the payload sizes reach the header's total: the walks for a verdict stop there too,
// so that they cost no more than the reader does, however much the file holds after that.
//   kLayout      the headers only, for a file the reader has already verified: the components
//                it reads and what the device's run would make of them (verify's findings)
//   kReason      the payloads too, as far as the reader reads them: why it refuses the file, the
//                first problem (verify and extract)
//   kComponents  the whole account: on past a bad digest, and the components that follow the
//                total, counted in one forward pass over the rest of the file
//   kWholeFile   the same, with the whole file's SHA-256 from that pass (info)
enum class Reading { kLayout, kReason, kComponents, kWholeFile };

// False only when the file cannot be read at all, or to its end when digesting it (message says
// why).
bool Walk(const std::string& path, Reading reading, Report& report, std::string& message);

// What would make the device's run fail or fall short although its reader accepts the file:
// none for a file it refuses. info --strict and verify --strict fail on these, others warn.
std::vector<std::string> DeviceRunFindings(const Report& report);

}  // namespace pack
}  // namespace orvel

#endif
