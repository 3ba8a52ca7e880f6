// libFuzzer target that holds upgrade-pack's walk to the device's reader. Each input becomes the
// upgrade file (an in-memory file reached by path), once as given and once with its digests made
// to match. The device's reader parses it and, once it accepts it, extracts components 2 to 4 as
// the device does, into a private directory; the walk gives its account of the same bytes. Any
// difference in the verdict (accepted or not, the record and the component where the reader
// stops, the components and offsets it verified, the bytes it extracts) aborts the run, as does
// a walk that reads headers only and tells another layout, or a leaked descriptor. A walk that
// hangs is caught by libFuzzer's -timeout.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/md5/md5.h"
#include "container/upgrade_file.h"
#include "tests/fuzz/support.h"
#include "tools/upgrade_pack/walk.h"

namespace {

using orvel::pack::Digest;
using orvel::pack::Record;
using orvel::pack::Report;

int g_input = -1;
std::string g_inputPath;
std::string g_outputPath;

// The device extracts these, and only after its reader has accepted the file.
const uint32_t kStaged[] = {2, 3, 4};

// The reader's texts and the record each names.
const struct {
  const char* text;
  Record record;
} kReaderTexts[] = {
    {"Unable to read header bytes", Record::kFileHeader},
    {"Unable to parse header", Record::kFileHeader},
    {"Unable to read inner file header", Record::kComponentHeader},
    {"Unable to parse inner header", Record::kComponentHeader},
    {"Unable to read bytes", Record::kPayload},
    {"Header MD5 check failed", Record::kComponentDigest},
};

void Check(bool condition, const char* what) {
  fuzzing::Check(condition, "upgrade_pack_walk_fuzz", what);
}

Record ReaderRecord(const std::string& text) {
  for (const auto& known : kReaderTexts) {
    if (text == known.text) {
      return known.record;
    }
  }
  Check(false, "the reader failed with a text of no record");
  return Record::kNone;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The MD5 of the file at path, as extracted.
void FileMd5(const std::string& path, uint8_t* digest) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "open the extracted file");
  md5_state state;
  md5_init(&state);
  uint8_t buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    md5_append(&state, buffer, static_cast<int32_t>(got));
  }
  Check(got == 0, "read the extracted file");
  close(fd);
  md5_finish(&state, digest);
}

void RunOne(const uint8_t* data, size_t size) {
  Check(ftruncate(g_input, 0) == 0, "ftruncate");
  Check(pwrite(g_input, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
  const int freeFd = fuzzing::LowestFreeFd();

  orvel::upgradeFile::UpgradeFile reader(g_inputPath);
  const bool accepted = reader.ParseFile();
  Report report;
  std::string message;
  Check(orvel::pack::Walk(g_inputPath, orvel::pack::Reading::kComponents, report, message),
        "the walk could not read an in-memory file");
  Check(fuzzing::LowestFreeFd() == freeFd, "the walk left a descriptor open");

  Check(report.device.accepted == accepted, "the walk and the reader disagree on acceptance");
  Check(report.problems.empty() == accepted, "problems of an accepted file, or none of a refused");
  const auto& offsets = reader.Offsets();
  Check(report.rows.size() >= offsets.size(), "the walk reached fewer components than the reader");
  for (size_t i = 0; i < offsets.size(); ++i) {
    Check(report.rows[i].offset == offsets[i], "a payload offset differs");
    Check(report.rows[i].record.FileSize() == reader.InnerFiles()[i]->FileSize(),
          "a payload size differs");
    Check(report.rows[i].digest == Digest::kGood, "a component the reader verified is not good");
  }
  if (!accepted) {
    // verify's and extract's reason: the walk that stops where the reader stops gives the same.
    Report stop;
    Check(orvel::pack::Walk(g_inputPath, orvel::pack::Reading::kReason, stop, message),
          "the reason walk could not read an in-memory file");
    Check(stop.problems.size() == 1 && stop.problems.front() == report.problems.front() &&
              stop.device.record == report.device.record &&
              stop.device.component == report.device.component,
          "the reason walk gives another reason than the whole account");
    const Record record = ReaderRecord(reader.ErrorMessage());
    Check(report.device.record == record, "the walk names another record than the reader");
    const std::string& reason = report.problems.front();
    if (record == Record::kFileHeader) {
      Check(StartsWith(reason, "file header: "), "the reason is not about the file header");
    } else {
      Check(report.device.component == offsets.size(),
            "the walk names another component than the reader");
      Check(StartsWith(reason, "component " + std::to_string(offsets.size()) + ": "),
            "the reason names another component");
    }
    return;
  }

  Check(report.rows.size() == offsets.size(), "the walk read on past the reader's last component");
  Check(report.givenComponents == report.rows.size() + report.trailingComponents,
        "the components in the file are not those read and those after");
  for (uint32_t index : kStaged) {
    const bool extracted = reader.ExtractFile(index, g_outputPath);
    Check(fuzzing::LowestFreeFd() == freeFd, "ExtractFile left a descriptor open");
    Check(extracted == (index < report.rows.size()),
          "the reader extracts another set of components than the walk lists");
    if (extracted) {
      uint8_t digest[16];
      FileMd5(g_outputPath, digest);
      Check(std::memcmp(digest, report.rows[index].payloadMd5, sizeof digest) == 0,
            "the extracted payload is not the one the walk digested");
    }
    unlink(g_outputPath.c_str());
  }

  // verify's account: the headers only, of a file the reader has accepted.
  Report layout;
  Check(orvel::pack::Walk(g_inputPath, orvel::pack::Reading::kLayout, layout, message),
        "the layout walk could not read an in-memory file");
  Check(layout.device.accepted, "the layout walk refuses what the reader accepts");
  // It stops at the total, as the reader does: nothing after it is read.
  Check(layout.rows.size() == report.rows.size() && layout.trailingComponents == 0 &&
            layout.notes.empty() && layout.validatorStart == report.validatorStart,
        "the layout walk tells another layout");
  for (size_t i = 0; i < layout.rows.size(); ++i) {
    Check(layout.rows[i].offset == report.rows[i].offset, "the layout walk's offsets differ");
  }
  Check(orvel::pack::DeviceRunFindings(layout) == orvel::pack::DeviceRunFindings(report),
        "verify --strict and info --strict would find different things");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = fuzzing::MemoryFile("upgrade-file");
  g_inputPath = "/proc/self/fd/" + std::to_string(g_input);
  g_outputPath = fuzzing::ExtractionPath("upgrade-pack-walk-fuzz");
  fuzzing::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::AsGivenAndSealed(data, size, RunOne);
  return 0;
}
