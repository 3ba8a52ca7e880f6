// upgrade-pack info: shows a container's headers, every component's digests and verdict, and the
// problems found, from the tool's own walk (walk.h), which goes on past a bad digest.
#include <cstdio>
#include <string>
#include <vector>

#include "container/upgrade_file.h"
#include "tools/upgrade_pack/commands.h"
#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/input_file.h"
#include "tools/upgrade_pack/progress.h"
#include "tools/upgrade_pack/walk.h"

namespace orvel {
namespace pack {
namespace {

const char kCommand[] = "info";

const char kHelp[] =
    "usage: upgrade-pack info [--json] [--strict] FILE\n"
    "\n"
    "Shows the SHA-256 of the whole file, every byte of it (what sha256sum prints, and what\n"
    "verify --expect-sha256 checks), the file header's fields and a table of the components\n"
    "(index, payload size, payload offset, number4, number8, digest verdict, text16), then\n"
    "per component the MD5 and SHA-256 of its payload alone (what md5sum and sha256sum print\n"
    "for the file it was made from) and its header digest, with the computed one where they\n"
    "differ; then any problem found, each naming the file header or the component. Text\n"
    "fields are shown at their full width: NUL as \\0, other unprintable bytes as \\xHH.\n"
    "Every component's digest is checked, also after a bad one; the first problem is where\n"
    "and why the device's reader refuses the file. What follows the point where the payload\n"
    "sizes reach the header's total is a note: the device never reads it. Warnings as for\n"
    "create go to stderr. '--' ends the options. Every byte is read, for the file's SHA-256,\n"
    "also past the total where the device's reader stops: on a terminal a progress line says\n"
    "so.\n"
    "\n"
    "  --json     one JSON object on stdout instead, the file's digest as \"sha256\"; also when\n"
    "             FILE cannot be read to its end (then with \"error\" in place of the report);\n"
    "             texts hold one code point per byte, and again as hex in NAME_hex\n"
    "  --strict   the warnings are problems: what would make the device's run fail or fall\n"
    "             short after its reader accepted the file\n"
    "\n"
    "exit status: 0 the container is sound, 1 a problem was found, 2 bad usage.\n";

// One header field ready to print, so that the text and JSON views share one list. isText says
// which of number and text counts; the other is 0 or null.
struct HeaderValue {
  const char* name;
  bool isText;
  uint64_t number;
  // Points into the record given to HeaderValues, which must outlive this value.
  const std::string* text;
};

// The file header's settable fields from the parsed record, in the order of the layout table.
std::vector<HeaderValue> HeaderValues(const upgradeFile::UpgradeFileInformation& h) {
  // Names and order repeat kFileHeaderFields by hand, so a field added to that table needs an
  // entry here too before either view shows it.
  return {
      {"number6", false, h.number6, nullptr},   {"text8", true, 0, &h.text8},
      {"text40", true, 0, &h.text40},           {"text56", true, 0, &h.text56},
      {"number64", false, h.number64, nullptr}, {"text68", true, 0, &h.text68},
      {"text76", true, 0, &h.text76},           {"number84", false, h.number84, nullptr},
  };
}

// Prints from the general to the particular: whole-file digest, header, component table, details
// per component, then notes, problems and the verdict. Without a parsed header the header and
// component parts are left out, but notes, problems and verdict still appear.
void PrintText(const std::string& path, const Report& report) {
  std::printf("%s\n", path.c_str());
  std::printf("file sha256 %s\n", Hex(report.fileSha256, sizeof report.fileSha256).c_str());
  if (report.haveHeader) {
    const upgradeFile::UpgradeFileInformation& h = report.header;
    std::printf("file header\n");
    for (const HeaderValue& value : HeaderValues(h)) {
      // EscapeText keeps control bytes from the container off the terminal, and a NUL in the field
      // from ending the %s early.
      if (value.isText) {
        std::printf("  %-9s \"%s\"\n", value.name, EscapeText(*value.text).c_str());
      } else {
        std::printf("  %-9s %llu\n", value.name, static_cast<unsigned long long>(value.number));
      }
    }
    std::printf("  %-9s %u\n", "fileSize", h.fileSize);
    std::printf("  %-9s %s %s", "digest", HexDigest(h.md5Hash).c_str(),
                report.headerDigestGood ? "good" : "bad");
    // When the digest is good the format is a bare newline and the extra argument is ignored,
    // which printf allows.
    std::printf(report.headerDigestGood ? "\n" : ", computed %s\n",
                HexDigest(report.headerComputed).c_str());
    if (report.givenComponents > report.rows.size()) {
      std::printf("components: %zu the device reads, of %zu in the file\n", report.rows.size(),
                  report.givenComponents);
    } else {
      std::printf("components: %zu\n", report.rows.size());
    }
    std::printf("  %5s %10s %10s %10s %10s %-9s %s\n", "index", "size", "offset", "number4",
                "number8", "digest", "text16");
    for (size_t i = 0; i < report.rows.size(); ++i) {
      const Row& row = report.rows[i];
      std::printf("  %5zu %10u %10llu %10u %10u %-9s \"%s\"\n", i, row.record.FileSize(),
                  static_cast<unsigned long long>(row.offset), row.record.number4,
                  row.record.number8, DigestName(row.digest),
                  EscapeText(row.record.text16).c_str());
    }
    for (size_t i = 0; i < report.rows.size(); ++i) {
      const Row& row = report.rows[i];
      std::printf("component %zu\n", i);
      // A truncated component has no whole payload to digest, so its payload lines are left out,
      // while the digest stored in its header is still shown below.
      if (row.digest != Digest::kTruncated) {
        std::printf("  payload md5     %s\n", HexDigest(row.payloadMd5).c_str());
        std::printf("  payload sha256  %s\n",
                    Hex(row.payloadSha256, sizeof row.payloadSha256).c_str());
      }
      std::printf("  header digest   %s %s", HexDigest(row.record.md5Hash).c_str(),
                  DigestName(row.digest));
      std::printf(row.digest == Digest::kBad ? ", computed %s\n" : "\n",
                  HexDigest(row.computed).c_str());
    }
  }
  for (const std::string& note : report.notes) {
    std::printf("note: %s\n", note.c_str());
  }
  for (const std::string& problem : report.problems) {
    std::printf("problem: %s\n", problem.c_str());
  }
  // Rests on the same test as the exit status in RunInfo, so the last line and the status agree.
  std::printf("%s\n", report.problems.empty() ? "sound" : "faulty");
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator comes before every item but the first: a and b give ["a", "b"], and an empty
    // list gives [].
    out += (i ? ", \"" : "\"") + JsonText(items[i]) + "\"";
  }
  return out + "]";
}

// A text as a JSON string with one code point per byte, and the same bytes as hex beside it.
std::string JsonTextPair(const char* name, const std::string& bytes) {
  return "\"" + std::string(name) + "\": \"" + JsonText(bytes) + "\", \"" + name + "_hex\": \"" +
         Hex(bytes) + "\"";
}

// Printed when the walk failed. It has "sound" like the full report, so a consumer can test that
// member in both cases.
void PrintJsonError(const std::string& path, const std::string& message) {
  std::printf("{\n  %s,\n  \"error\": \"%s\",\n  \"sound\": false\n}\n",
              JsonTextPair("file", path).c_str(), JsonText(message).c_str());
}

void PrintJson(const std::string& path, const Report& report,
               const std::vector<std::string>& warnings) {
  std::printf("{\n  %s,\n", JsonTextPair("file", path).c_str());
  std::printf("  \"sha256\": \"%s\",\n", Hex(report.fileSha256, sizeof report.fileSha256).c_str());
  if (report.haveHeader) {
    const upgradeFile::UpgradeFileInformation& h = report.header;
    std::printf("  \"header\": {");
    for (const HeaderValue& value : HeaderValues(h)) {
      if (value.isText) {
        std::printf("%s, ", JsonTextPair(value.name, *value.text).c_str());
      } else {
        std::printf("\"%s\": %llu, ", value.name, static_cast<unsigned long long>(value.number));
      }
    }
    std::printf(
        "\"fileSize\": %u, \"md5\": \"%s\", \"md5_computed\": \"%s\", \"digest\": \"%s\"},\n",
        h.fileSize, HexDigest(h.md5Hash).c_str(), HexDigest(report.headerComputed).c_str(),
        report.headerDigestGood ? "good" : "bad");
  } else {
    std::printf("  \"header\": null,\n");
  }
  std::printf("  \"components\": [");
  for (size_t i = 0; i < report.rows.size(); ++i) {
    const Row& row = report.rows[i];
    const bool whole = row.digest != Digest::kTruncated;
    std::printf(
        "%s\n    {\"index\": %zu, \"size\": %u, \"offset\": %llu, \"number4\": %u, "
        "\"number8\": %u, %s, \"md5\": \"%s\", \"digest\": \"%s\"",
        i ? "," : "", i, row.record.FileSize(), static_cast<unsigned long long>(row.offset),
        row.record.number4, row.record.number8, JsonTextPair("text16", row.record.text16).c_str(),
        HexDigest(row.record.md5Hash).c_str(), DigestName(row.digest));
    if (whole) {
      std::printf(
          ", \"md5_computed\": \"%s\", \"payload_md5\": \"%s\", \"payload_sha256\": \"%s\"}",
          HexDigest(row.computed).c_str(), HexDigest(row.payloadMd5).c_str(),
          Hex(row.payloadSha256, sizeof row.payloadSha256).c_str());
    } else {
      std::printf(", \"md5_computed\": null, \"payload_md5\": null, \"payload_sha256\": null}");
    }
  }
  std::printf("%s],\n", report.rows.empty() ? "" : "\n  ");
  std::printf("  \"components_in_file\": %zu,\n", report.givenComponents);
  std::printf("  \"warnings\": %s,\n", JsonList(warnings).c_str());
  std::printf("  \"notes\": %s,\n", JsonList(report.notes).c_str());
  std::printf("  \"problems\": %s,\n", JsonList(report.problems).c_str());
  std::printf("  \"sound\": %s\n}\n", report.problems.empty() ? "true" : "false");
}

}  // namespace

int RunInfo(const Args& args) {
  bool json = false;
  bool strict = false;
  std::string path;
  bool havePath = false;
  bool onlyPositional = false;  // after "--", as verify and extract take it
  for (const std::string& arg : args) {
    const bool option = !onlyPositional && arg.size() > 1 && arg[0] == '-';
    if (option && IsHelp(arg)) {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (option && arg == "--") {
      onlyPositional = true;
    } else if (option && arg == "--json") {
      json = true;
    } else if (option && arg == "--strict") {
      strict = true;
    } else if (option) {
      return UsageError(kCommand, "unknown option " + arg);
    } else if (havePath) {
      return UsageError(kCommand, "one FILE only");
    } else {
      path = arg;
      havePath = true;
    }
  }
  if (!havePath) {
    return UsageError(kCommand, "missing FILE");
  }
  Report report;
  std::string message;
  bool walked;
  {
    // Every byte is read, after the header's total too, where the device's reader stops: the
    // line says why it takes longer than verify.
    Progress progress("info " + path + ", the SHA-256 of every byte", RegularFileBytes(path));
    ReadWatch watch(progress, path, 0);
    walked = Walk(path, Reading::kWholeFile, report, message);
  }
  if (!walked) {
    Error(kCommand, message);
    if (json) {
      PrintJsonError(path, message);
    }
    return kExitFailed;
  }
  std::vector<std::string> warnings = DeviceRunFindings(report);
  if (strict) {
    // What the device's run would trip over is then as much a fault as a bad digest.
    for (const std::string& warning : warnings) {
      report.problems.push_back("strict: " + warning);
    }
    warnings.clear();
  }
  for (const std::string& warning : warnings) {
    Warning(warning);
  }
  if (json) {
    PrintJson(path, report, warnings);
  } else {
    PrintText(path, report);
  }
  return report.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace pack
}  // namespace orvel
