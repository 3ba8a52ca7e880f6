// Tests of the upgrade-pack program: each runs the built binary in a fresh directory and looks
// at what a user sees, the exit status, stdout, stderr and the bytes of the files. Digests are
// checked with the system's md5sum, never with the module the tool uses.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

uint32_t BigEndian(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(c));
    out += two;
  }
  return out;
}

// Longer than any run of the tool in these tests takes.
const unsigned kToolSeconds = 120;

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
  return bytes;
}

// In a forked child: becomes the tool with args; never returns.
[[noreturn]] void ExecTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string tool = UPGRADE_PACK_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

class UpgradePackTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs the tool with args in the test directory; fileSizeLimit, when set, caps the files it
  // may write (RLIMIT_FSIZE). Its stdout is captured, or goes to standardOutput when one is
  // given ("-": none, descriptor 1 closed).
  Result Run(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
             const std::string& standardOutput = "") {
    fs::path out = standardOutput.empty() ? Path(".stdout") : fs::path(standardOutput);
    fs::path err = Path(".stderr");
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || dup2(e, 2) < 0) _exit(127);
      if (standardOutput == "-") {
        close(1);
      } else {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || dup2(o, 1) < 0) _exit(127);
      }
      if (fileSizeLimit != RLIM_INFINITY) {
        struct rlimit limit = {fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // A walk that never ends fails its test (status 128 + SIGALRM) instead of hanging the suite.
      alarm(kToolSeconds);
      ExecTool(args);
    }
    Result result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (standardOutput.empty()) {
      result.out = ReadFile(out);
      fs::remove(out);
    }
    result.err = ReadFile(err);
    fs::remove(err);
    if (fileSizeLimit != RLIM_INFINITY) {
      result.err = WithoutCounterErrors(result.err);
    }
    return result;
  }

  // A coverage build writes its counters when the tool exits, under the same file-size limit,
  // and libgcov says on standard error that it could not: none of the tool's own lines.
  static std::string WithoutCounterErrors(const std::string& err) {
    static const std::string kCounterError = "libgcov profiling error:";
    std::string kept;
    std::string::size_type start = 0;
    while (start < err.size()) {
      std::string::size_type end = err.find('\n', start);
      end = end == std::string::npos ? err.size() : end + 1;
      if (err.compare(start, kCounterError.size(), kCounterError) != 0) {
        kept.append(err, start, end - start);
      }
      start = end;
    }
    return kept;
  }

  // Runs the tool with stderr on a new terminal and every variable in env set; returns what the
  // terminal showed (stdout goes to /dev/null).
  Result RunOnTerminal(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    Result result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
      if (setsid() < 0 || chdir(dir_.c_str()) != 0) _exit(127);
      int terminal = open(slave.c_str(), O_RDWR);
      int null = open("/dev/null", O_WRONLY);
      if (terminal < 0 || null < 0 || dup2(null, 1) < 0 || dup2(terminal, 2) < 0) _exit(127);
      close(master);
      for (const auto& variable : env) setenv(variable.first.c_str(), variable.second.c_str(), 1);
      ExecTool(args);
    }
    char buffer[4096];
    ssize_t got;
    // The terminal reads EIO once the child's side is closed.
    while ((got = read(master, buffer, sizeof buffer)) > 0)
      result.err.append(buffer, static_cast<size_t>(got));
    close(master);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  // md5sum's digest of bytes, as raw bytes.
  std::string Md5sum(const std::string& bytes) {
    fs::path input = Path(".md5-input");
    WriteFile(input, bytes);
    std::string command = "md5sum < '" + input.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char hex[33] = {};
    EXPECT_NE(pipe, nullptr);
    EXPECT_EQ(fread(hex, 1, 32, pipe), 32u);
    pclose(pipe);
    fs::remove(input);
    std::string raw;
    for (int i = 0; i < 32; i += 2)
      raw += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return raw;
  }

  // Names in the directory, the test's own capture files left out.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename();
      if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes components c0..c(n-1) with the given sizes, returning their contents.
  std::vector<std::string> MakeComponents(const std::vector<size_t>& sizes) {
    std::vector<std::string> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
      contents.push_back(RandomBytes(sizes[i], static_cast<unsigned>(i + 1)));
      // Component 2 is the validator: a script, which the device can start.
      if (i == 2) contents.back().replace(0, 2, std::string("#!").substr(0, sizes[i]));
      WriteFile(Path("c" + std::to_string(i)), contents.back());
    }
    return contents;
  }

  // A container put together byte by byte, for layouts that create never writes: the file
  // header announces fileSize, and each part is a component header with sizeField and its
  // payload, their digests computed by md5sum. Empty fields stay zero.
  struct Part {
    uint32_t sizeField;
    std::string payload;
  };
  std::string FileHeader(uint32_t fileSize) {
    std::string header = std::string("\x55\xDE\xAD\xBE\xEF\x55", 6) + std::string(122, '\0');
    header.replace(88, 4, BigEndian32(fileSize));
    return header.replace(112, 16, Md5sum(header.substr(0, 112)));
  }
  std::string ComponentHeader(uint32_t sizeField, const std::string& payload) {
    std::string header = std::string("\xF1\xE2\xD3\xC4", 4) + std::string(124, '\0');
    header.replace(12, 4, BigEndian32(sizeField));
    return header.replace(112, 16, Md5sum(header.substr(0, 112) + payload));
  }
  std::string Assemble(uint32_t fileSize, const std::vector<Part>& parts) {
    std::string bytes = FileHeader(fileSize);
    for (const Part& part : parts)
      bytes += ComponentHeader(part.sizeField, part.payload) + part.payload;
    return bytes;
  }

  orvel::testing::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

// How info ends its note on the components after the header's total.
const char kAfterTotalNote[] =
    "follow the point where the payload sizes reach the header's total: the device never reads "
    "them";

// Sizes around the reader's 1024-byte pieces, and an empty payload.
const std::vector<size_t> kFiveSizes = {0, 1, 1024, 1025, 5000};

TEST_F(UpgradePackTest, RoundTripCreateInfoVerifyExtract) {
  std::vector<std::string> contents = MakeComponents(kFiveSizes);
  Result create = Run({"create", "--text8", "release 1", "ud.bin", "c0", "--text16", "validator",
                       "c1", "c2", "c3", "c4"});
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, "");
  EXPECT_EQ(create.out, "");

  Result info = Run({"info", "ud.bin"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(info.err, "");
  EXPECT_NE(info.out.find("components: 5"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("bad"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"validator\\0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"release 1" + Repeat("\\0", 23) + "\""), std::string::npos) << info.out;

  Result verify = Run({"verify", "ud.bin"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "");
  Result verbose = Run({"verify", "--verbose", "ud.bin"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out.rfind("Upgrade file size" + std::to_string(7050) + "\n", 0), 0u)
      << verbose.out;

  for (size_t i = 0; i < contents.size(); ++i) {
    std::string out = "out" + std::to_string(i);
    Result extract = Run({"extract", "ud.bin", std::to_string(i), out});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.out, "");
    EXPECT_EQ(ReadFile(Path(out)), contents[i]) << "component " << i;
  }
  Result beyond = Run({"extract", "ud.bin", "5", "out5"});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err,
            "upgrade-pack: extract: ud.bin: index 5 out of range: the container has 5 "
            "components, indexes 0 to 4 (device's reader: Invalid offset)\n");
  EXPECT_FALSE(fs::exists(Path("out5")));
  // Past 32 bits, or 64, an index is as much out of range, and said to be.
  for (const std::string& index :
       {std::string("4294967296"), std::string("99999999999999999999999"),
        "0x1" + std::string(20, '0')}) {
    Result far = Run({"extract", "ud.bin", index, "far"});
    EXPECT_EQ(far.status, 1) << index;
    EXPECT_EQ(far.err, "upgrade-pack: extract: ud.bin: index " + index +
                           " out of range: the container has 5 components, indexes 0 to 4 "
                           "(device's reader: Invalid offset)\n");
  }
  EXPECT_FALSE(fs::exists(Path("far")));
}

TEST_F(UpgradePackTest, FieldsLandAtTheirOffsetsAndDigestsMatchMd5sum) {
  std::vector<std::string> contents = MakeComponents({3000, 7});
  Result create = Run({"create",     "--number6",
                       "0x1234",     "--text8=abcdefghijklmnopqrstuvwxyz012345",
                       "--text40",   "0123456789abcdef",
                       "--text56",   "t56",
                       "--number64", "4294967295",
                       "--text68",   "t68",
                       "--text76",   "t76",
                       "--number84", "0xA0B0C0D0",
                       "ud.bin",     "--number4",
                       "0xDEADBEEF", "--number8",
                       "7",          "--text16",
                       "kernel",     "c0",
                       "c1"});
  ASSERT_EQ(create.status, 0) << create.err;
  std::string file = ReadFile(Path("ud.bin"));
  ASSERT_EQ(file.size(), 128u + 128 + 3000 + 128 + 7);

  std::string header = file.substr(0, 128);
  EXPECT_EQ(Hex(header.substr(0, 6)), "55deadbeef55");
  EXPECT_EQ(BigEndian(header, 6, 2), 0x1234u);
  EXPECT_EQ(header.substr(8, 32), "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(header.substr(40, 16), "0123456789abcdef");
  EXPECT_EQ(header.substr(56, 8), std::string("t56\0\0\0\0\0", 8));
  EXPECT_EQ(BigEndian(header, 64, 4), 0xFFFFFFFFu);
  EXPECT_EQ(header.substr(68, 8), std::string("t68\0\0\0\0\0", 8));
  EXPECT_EQ(header.substr(76, 8), std::string("t76\0\0\0\0\0", 8));
  EXPECT_EQ(BigEndian(header, 84, 4), 0xA0B0C0D0u);
  EXPECT_EQ(BigEndian(header, 88, 4), 3007u);
  EXPECT_EQ(header.substr(92, 20), std::string(20, '\0'));
  EXPECT_EQ(header.substr(112, 16), Md5sum(header.substr(0, 112)));

  size_t at = 128;
  for (size_t i = 0; i < contents.size(); ++i) {
    std::string component = file.substr(at, 128);
    EXPECT_EQ(Hex(component.substr(0, 4)), "f1e2d3c4");
    EXPECT_EQ(BigEndian(component, 12, 4), contents[i].size());
    EXPECT_EQ(component.substr(48, 64), std::string(64, '\0'));
    EXPECT_EQ(file.substr(at + 128, contents[i].size()), contents[i]);
    EXPECT_EQ(component.substr(112, 16), Md5sum(component.substr(0, 112) + contents[i]))
        << "component " << i;
    if (i == 0) {
      EXPECT_EQ(BigEndian(component, 4, 4), 0xDEADBEEFu);
      EXPECT_EQ(BigEndian(component, 8, 4), 7u);
      EXPECT_EQ(component.substr(16, 32), "kernel" + std::string(26, '\0'));
    } else {  // component options apply to the next component only
      EXPECT_EQ(component.substr(4, 8), std::string(8, '\0'));
      EXPECT_EQ(component.substr(16, 32), std::string(32, '\0'));
    }
    at += 128 + contents[i].size();
  }
}

TEST_F(UpgradePackTest, RefusesWhatTheFormatCannotHoldAndLeavesOutAlone) {
  MakeComponents({10});
  fs::create_directory(Path("adir"));
  // Sparse files: the tool must refuse them by size, before reading.
  const uint64_t k4GiB = 1ull << 32;
  for (auto [name, size] : {std::pair<const char*, uint64_t>{"over4g", k4GiB},
                            {"half", k4GiB / 2},
                            {"max", k4GiB - 1}}) {
    std::ofstream(Path(name)).close();
    fs::resize_file(Path(name), size);
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--text8", std::string(33, 'x'), "c0"}, "--text8 text is 33 bytes; the field holds 32"},
      {{"--text56", "123456789", "c0"}, "--text56 text is 9 bytes; the field holds 8"},
      {{"--text16", std::string(33, 'y'), "c0"}, "--text16 text is 33 bytes; the field holds 32"},
      {{"--number6", "65536", "c0"}, "--number6 '65536' is not a number from 0 to 65535"},
      {{"--number4", "4294967296", "c0"}, "is not a number from 0 to 4294967295"},
      {{"--number84", "12x", "c0"}, "--number84 '12x' is not a number"},
      {{"c0", "missing"}, "cannot open component 1 'missing': No such file or directory"},
      {{"c0", "adir"}, "component 1 'adir' is not a regular file"},
      {{"over4g"}, "component 0 'over4g' is 4294967296 bytes; a component holds at most"},
      {{"half", "c0", "half"}, "the components total 4294967306 bytes"},
      {{"max"}, "the container would be 4294967551 bytes"},
  };
  WriteFile(Path("ud.bin"), "previous");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", "ud.bin"};
    // options first, then OUT: header options may stand anywhere
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result result = Run(args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(Path("ud.bin")), "previous") << c.message;
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"adir", "c0", "half", "max", "over4g", "ud.bin"}));
}

TEST_F(UpgradePackTest, BadUsageExitsTwo) {
  MakeComponents({10});
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"create"},
      {"create", "ud.bin"},
      {"create", "ud.bin", "c0", "--number4", "1"},
      {"create", "--colour", "red", "ud.bin", "c0"},
      {"create", "--text8"},
      {"create", "--text8", "a", "--text8", "b", "ud.bin", "c0"},
      {"info"},
      {"info", "a", "b"},
      {"verify"},
      {"verify", "--quick", "ud.bin"},
      {"extract", "ud.bin", "1"},
      {"extract", "ud.bin", "-1", "out"},
      {"extract", "ud.bin", "one", "out"},
      {"extract", "ud.bin", "1", "-"},
  };
  for (const auto& args : cases) {
    Result result = Run(args);
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    EXPECT_EQ(result.status, 2) << line;
    EXPECT_NE(result.err, "") << line;
    EXPECT_EQ(result.out, "") << line;
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"c0"});
  EXPECT_EQ(Run({"extract", "ud.bin", "1", "-"}).err,
            "upgrade-pack: extract: OUT '-' is not standard output: extract writes a file, as the "
            "device does; name the file ('./-' for one called -)\nsee 'upgrade-pack extract "
            "--help'\n");
}

TEST_F(UpgradePackTest, HelpForTheToolAndEachCommand) {
  const std::vector<std::string> cases[] = {
      {"--help"}, {"create", "--help"}, {"info", "--help"}, {"verify", "--help"}, {"extract", "-h"},
  };
  for (const auto& args : cases) {
    Result result = Run(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out.rfind("usage: upgrade-pack", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(UpgradePackTest, WarnsAboutMissingAndOversizedStagedComponents) {
  const char kFew[] = "only 4 component(s): the device extracts components 2, 3 and 4";
  const char kStaging[] = "more than the device's staging tmpfs of 31457280 bytes";
  MakeComponents({1, 2, 3, 4, 5});
  Result four = Run({"create", "ud.bin", "c0", "c1", "c2", "c3"});
  EXPECT_EQ(four.status, 0);
  EXPECT_NE(four.err.find(kFew), std::string::npos) << four.err;
  Result info = Run({"info", "ud.bin"});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.err.find(kFew), std::string::npos) << info.err;
  Result five = Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"});
  EXPECT_EQ(five.status, 0);
  EXPECT_EQ(five.err, "");

  // The staging tmpfs charges whole pages: three 10 MiB files fill it exactly, one byte more
  // needs a page more.
  const uint64_t k10MiB = 10u << 20;
  for (auto [name, size] : {std::pair<const char*, uint64_t>{"v", k10MiB},
                            {"k", k10MiB},
                            {"db", k10MiB},
                            {"db1", k10MiB + 1}}) {
    std::ofstream(Path(name)) << "#!";
    fs::resize_file(Path(name), size);
  }
  // 30 MiB fit the staging tmpfs, but not the 25 MiB that the space gate guarantees on "/".
  const char kRoot[] =
      "more than the 26214400 bytes (25 MiB) that the device's space gate "
      "guarantees free on \"/\"";
  Result fits = Run({"create", "ud.bin", "c0", "c1", "v", "k", "db"});
  EXPECT_EQ(fits.status, 0);
  EXPECT_NE(fits.err.find(kRoot), std::string::npos) << fits.err;
  EXPECT_EQ(fits.err.find(kStaging), std::string::npos) << fits.err;
  Result over = Run({"create", "ud.bin", "c0", "c1", "v", "k", "db1"});
  EXPECT_EQ(over.status, 0);
  EXPECT_NE(over.err.find("components 2, 3 and 4 take 31461376 bytes in whole pages"),
            std::string::npos)
      << over.err;
  EXPECT_NE(over.err.find(kStaging), std::string::npos) << over.err;
  Result overInfo = Run({"info", "ud.bin"});
  EXPECT_NE(overInfo.err.find(kStaging), std::string::npos) << overInfo.err;
  EXPECT_EQ(Run({"verify", "ud.bin"}).status, 0);  // the reader itself accepts it
}

TEST_F(UpgradePackTest, FailedWriteLeavesNeitherPartialOutNorTemporary) {
  MakeComponents({20000, 1, 1, 1, 1});
  // With RLIMIT_FSIZE at 8 KiB the write of the first payload fails part way.
  Result fresh = Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}, 8192);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_NE(fresh.err.find("File too large"), std::string::npos) << fresh.err;
  EXPECT_NE(fresh.err.find("ud.bin left as it was"), std::string::npos) << fresh.err;
  EXPECT_EQ(Listing(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));

  // --force: what stands at OUT is no container.
  WriteFile(Path("ud.bin"), "previous");
  Result replace = Run({"create", "--force", "ud.bin", "c0", "c1", "c2", "c3", "c4"}, 8192);
  EXPECT_EQ(replace.status, 1);
  EXPECT_EQ(ReadFile(Path("ud.bin")), "previous");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "ud.bin"}));

  Result done = Run({"create", "--force", "ud.bin", "c0", "c1", "c2", "c3", "c4"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(fs::file_size(Path("ud.bin")), 128u + 5 * 128 + 20004);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "ud.bin"}));
}

// No command may destroy an input: not extract over its own container (by any name), not create
// over one of its components or over a file that is no container, not wait on a fifo.
TEST_F(UpgradePackTest, NeverDestroysAnInputNorWaitsOnAFifo) {
  std::vector<std::string> contents = MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  const std::string container = ReadFile(Path("ud.bin"));
  fs::create_hard_link(Path("ud.bin"), Path("linked.bin"));
  fs::create_hard_link(Path("c1"), Path("c1-linked"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("work"));
  WriteFile(Path("work/notes"), "kept");
  fs::create_symlink("c2", Path("to-c2"));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"extract", "ud.bin", "3", "ud.bin"}, 2, "is the container ud.bin itself"},
      {{"extract", "ud.bin", "3", "./ud.bin"}, 2, "is the container ud.bin itself"},
      {{"extract", "ud.bin", "3", "linked.bin"}, 2, "is the container ud.bin itself"},
      // The device's extraction would clear them: a directory with all it holds, too.
      {{"extract", "ud.bin", "3", "work"}, 2, "OUT 'work' is a directory; nothing written"},
      {{"extract", "ud.bin", "3", "to-c2"}, 2, "OUT 'to-c2' is a symbolic link; nothing written"},
      {{"extract", "ud.bin", "3", "fifo"}, 2, "OUT 'fifo' is a fifo; nothing written"},
      {{"extract", "ud.bin", "3", "c1-linked"}, 2, "is a file with another name (2 links)"},
      {{"create", "c1", "c0", "c1", "c2"}, 2, "OUT 'c1' is component 1 itself"},
      {{"create", "c1-linked", "c0", "c1", "c2"}, 2, "OUT 'c1-linked' is component 1 itself"},
      {{"create", "--force", "c1", "c0", "c1"}, 2, "OUT 'c1' is component 1 itself"},
      // A forgotten OUT: the first component would be replaced.
      {{"create", "c0", "c1", "c2"}, 2, "OUT 'c0' exists and is not a container; --force"},
      {{"create", "new.bin", "c0", "fifo"}, 2, "component 1 'fifo' is not a regular file"},
      {{"verify", "fifo"}, 1, "fifo: Unable to read header bytes"},
      {{"extract", "fifo", "0", "out"}, 1, "fifo: Unable to read header bytes"},
      {{"info", "fifo"}, 1, "fifo is not a regular file"},
  };
  for (const Case& c : cases) {
    Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadFile(Path("ud.bin")), container);
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(ReadFile(Path("c" + std::to_string(i))), contents[i]) << i;
  }
  EXPECT_EQ(ReadFile(Path("work/notes")), "kept");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"c0", "c1", "c1-linked", "c2", "c3", "c4", "fifo",
                                                 "linked.bin", "to-c2", "ud.bin", "work"}));

  // A container may be replaced, and with --force any regular file.
  EXPECT_EQ(Run({"create", "ud.bin", "c4", "c3"}).status, 0);
  EXPECT_EQ(Run({"create", "--force", "c0", "c3"}).status, 0);
  EXPECT_EQ(Run({"verify", "c0"}).status, 0);
}

// What stands at OUT: a symbolic link is kept and written through, to the file it leads to
// (relative to its own directory), which keeps its mode; a link to no file is refused. Only a
// file that the device's reader accepts is a container that may be replaced without --force.
TEST_F(UpgradePackTest, CreateOverAnExistingOut) {
  MakeComponents({10, 20, 30, 40, 50});
  const std::vector<std::string> five = {"c0", "c1", "c2", "c3", "c4"};
  auto create = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "create");
    args.insert(args.end(), five.begin(), five.end());
    return Run(args);
  };
  ASSERT_EQ(create({"rel.bin"}).status, 0);
  ASSERT_EQ(create({"--text8", "other", "other.bin"}).status, 0);
  const std::string other = ReadFile(Path("other.bin"));
  fs::create_directory(Path("sub"));
  fs::create_symlink("rel.bin", Path("latest.bin"));
  fs::create_symlink("../latest.bin", Path("sub/chain.bin"));
  fs::create_symlink("absent.bin", Path("dangling.bin"));
  fs::permissions(Path("rel.bin"), fs::perms::owner_read | fs::perms::owner_write);

  for (const char* link : {"latest.bin", "sub/chain.bin"}) {
    ASSERT_EQ(Run({"verify", "rel.bin"}).status, 0);
    fs::remove(Path("rel.bin"));
    fs::copy_file(Path("other.bin"), Path("rel.bin"));
    fs::permissions(Path("rel.bin"), fs::perms::owner_read | fs::perms::owner_write);
    Result result = create({link});
    EXPECT_EQ(result.status, 0) << link << "\n" << result.err;
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
    EXPECT_NE(ReadFile(Path("rel.bin")), other) << link;
    EXPECT_EQ(ReadFile(Path("rel.bin")), ReadFile(Path(link))) << link;
    EXPECT_EQ(fs::status(Path("rel.bin")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << link;
  }
  Result dangling = create({"dangling.bin"});
  EXPECT_EQ(dangling.status, 2);
  EXPECT_EQ(dangling.err,
            "upgrade-pack: create: OUT 'dangling.bin' is a symbolic link that leads to no file: "
            "No such file or directory\n");
  EXPECT_TRUE(fs::is_symlink(Path("dangling.bin")));

  // Refused without --force, each with the reader's reason; replaced with it, keeping the mode.
  std::string damaged = other;
  damaged[128 + 128 + 3] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // after "NAME: "
  } cases[] = {
      {"identity.bin", std::string("\x55\xDE\xAD\xBE\xEF\x55\0\0\0\0", 10),
       "file header: the file is 10 bytes, shorter than a file header (128) (device's reader: "
       "Unable to read header bytes)"},
      {"header.bin", other.substr(0, 128),
       "component 0: the file ends where its header should "
       "begin, at byte 128 (device's reader: Unable to read inner file header)"},
      {"damaged.bin", damaged, "component 0: Header MD5 check failed"},
  };
  for (const Case& c : cases) {
    WriteFile(Path(c.name), c.bytes);
    fs::permissions(Path(c.name),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Result refused = create({c.name});
    EXPECT_EQ(refused.status, 2) << c.name;
    EXPECT_EQ(refused.err.rfind("upgrade-pack: create: OUT '" + std::string(c.name) +
                                    "' exists and is not a container; --force replaces it. " +
                                    c.name + ": " + c.reason,
                                0),
              0u)
        << refused.err;
    EXPECT_EQ(ReadFile(Path(c.name)), c.bytes) << c.name;
    Result forced = create({"--force", c.name});
    EXPECT_EQ(forced.status, 0) << c.name << "\n" << forced.err;
    EXPECT_EQ(Run({"verify", c.name}).status, 0) << c.name;
    EXPECT_EQ(fs::status(Path(c.name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.name;
  }
  // A new OUT gets what a plain creation gives.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(create({"new.bin"}).status, 0);
  struct stat status;
  ASSERT_EQ(stat(Path("new.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "damaged.bin", "dangling.bin",
                                      "header.bin", "identity.bin", "latest.bin", "new.bin",
                                      "other.bin", "rel.bin", "sub"}));
  EXPECT_EQ(fs::directory_iterator(Path("sub"))->path().filename(), "chain.bin");
}

// Runs python3 over the JSON output and returns what the expression prints.
std::string JsonQuery(const std::string& json, const std::string& expression, const fs::path& dir) {
  fs::path input = dir / ".json";
  WriteFile(input, json);
  std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" +
                        expression + ")' '" + input.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  fs::remove(input);
  return out;
}

TEST_F(UpgradePackTest, InfoJsonParsesAndCarriesTheFields) {
  MakeComponents({100, 2000, 0, 1, 5});
  ASSERT_EQ(Run({"create", "--number6", "513", "--text8", "ab", "ud.bin", "c0", "--text16",
                 std::string("k\xE9", 2), "c1", "c2", "c3", "c4"})
                .status,
            0);
  Result info = Run({"info", "--json", "ud.bin"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(JsonQuery(info.out,
                      "d[\"header\"][\"number6\"], repr(d[\"header\"][\"text8\"]), "
                      "d[\"header\"][\"fileSize\"], len(d[\"components\"]), d[\"sound\"]",
                      dir_),
            "513 'ab" + Repeat("\\x00", 30) + "' 2106 5 True\n");
  EXPECT_EQ(JsonQuery(info.out,
                      "[(c[\"index\"], c[\"size\"], c[\"offset\"], c[\"digest\"]) for c in "
                      "d[\"components\"]]",
                      dir_),
            "[(0, 100, 256, 'good'), (1, 2000, 484, 'good'), (2, 0, 2612, 'good'), "
            "(3, 1, 2740, 'good'), (4, 5, 2869, 'good')]\n");
  // One code point per byte: the text's bytes come back as Latin-1.
  EXPECT_EQ(JsonQuery(info.out, "d[\"components\"][1][\"text16\"].encode(\"latin-1\")[:2]", dir_),
            "b'k\\xe9'\n");
  std::string file = ReadFile(Path("ud.bin"));
  EXPECT_EQ(JsonQuery(info.out, "d[\"components\"][1][\"md5\"]", dir_),
            Hex(file.substr(356 + 112, 16)) + "\n");
}

// What sha256sum prints for bytes, in hex.
std::string Sha256sum(const std::string& bytes, const fs::path& dir) {
  fs::path input = dir / ".sha-input";
  WriteFile(input, bytes);
  FILE* pipe = popen(("sha256sum < '" + input.string() + "'").c_str(), "r");
  char hex[65] = {};
  EXPECT_NE(pipe, nullptr);
  EXPECT_EQ(fread(hex, 1, 64, pipe), 64u);
  pclose(pipe);
  fs::remove(input);
  return hex;
}

TEST_F(UpgradePackTest, InfoGivesDigestsABuildCanCompare) {
  // Sizes across SHA-256's 64-byte blocks and its 56-byte padding edge.
  std::vector<std::string> contents = MakeComponents({0, 55, 56, 64, 100000});
  const std::string text16("k\xE9\xFF\x01", 4);
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "--text16", text16, "c1", "c2", "c3", "c4"}).status, 0);
  Result text = Run({"info", "ud.bin"});
  ASSERT_EQ(text.status, 0) << text.out;
  Result json = Run({"info", "--json", "ud.bin"});
  ASSERT_EQ(json.status, 0) << json.out;
  std::string expected;
  for (size_t i = 0; i < contents.size(); ++i) {
    std::string md5 = Hex(Md5sum(contents[i])), sha256 = Sha256sum(contents[i], dir_);
    EXPECT_NE(text.out.find("component " + std::to_string(i) + "\n  payload md5     " + md5 +
                            "\n  payload sha256  " + sha256 + "\n"),
              std::string::npos)
        << text.out;
    expected += md5 + " " + sha256 + "\n";
  }
  EXPECT_EQ(JsonQuery(json.out,
                      "\"\\n\".join(c[\"payload_md5\"] + \" \" + c[\"payload_sha256\"] for c in "
                      "d[\"components\"])",
                      dir_),
            expected);
  // Texts come as hex too, so bytes that are not UTF-8 survive any JSON reader.
  EXPECT_EQ(JsonQuery(json.out,
                      "d[\"components\"][1][\"text16_hex\"], d[\"header\"][\"text8_hex\"], "
                      "d[\"file_hex\"], d[\"components\"][1][\"md5\"] == "
                      "d[\"components\"][1][\"md5_computed\"]",
                      dir_),
            Hex(text16 + std::string(28, '\0')) + " " + std::string(64, '0') + " " + Hex("ud.bin") +
                " True\n");

  // A file that cannot be read still gives one JSON object, for a pipeline that parses it.
  Result missing = Run({"info", "--json", "no-such.bin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      JsonQuery(missing.out, "d[\"error\"], d[\"sound\"], d[\"file\"], \"sha256\" in d", dir_),
      "cannot open no-such.bin: No such file or directory False no-such.bin False\n");
  EXPECT_NE(missing.err.find("cannot open no-such.bin"), std::string::npos);
}

// The digest a release pipeline pins is of every byte of the file: the bytes after the last
// component, which the device never reads, and the rest of a faulty or foreign file included.
TEST_F(UpgradePackTest, InfoGivesTheWholeFilesSha256) {
  // A payload over several of the tool's read buffers, so the digest spans many reads.
  MakeComponents({10, 20, 30, 200000, 40});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  const std::string file = ReadFile(Path("ud.bin"));
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"a sound container", file, 0},
      {"trailing bytes", file + RandomBytes(70000, 9), 0},
      {"a payload cut short", file.substr(0, 1000), 1},
      {"a bad digest in component 0", file.substr(0, 300) + "!" + file.substr(301), 1},
      {"not a container", RandomBytes(100000, 7), 1},
      {"shorter than a header", "x", 1},
  };
  for (const Case& c : cases) {
    WriteFile(Path("f.bin"), c.bytes);
    const std::string expected = Sha256sum(c.bytes, dir_);
    Result text = Run({"info", "f.bin"});
    EXPECT_EQ(text.status, c.status) << c.what << text.out;
    EXPECT_EQ(text.out.rfind("f.bin\nfile sha256 " + expected + "\n", 0), 0u) << c.what << text.out;
    Result json = Run({"info", "--json", "f.bin"});
    EXPECT_EQ(json.status, c.status) << c.what;
    EXPECT_EQ(JsonQuery(json.out, "d[\"sha256\"]", dir_), expected + "\n") << c.what;
  }
  // An empty file: FIPS 180-4's digest of no bytes.
  WriteFile(Path("empty.bin"), "");
  EXPECT_EQ(JsonQuery(Run({"info", "--json", "empty.bin"}).out, "d[\"sha256\"]", dir_),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// verify --expect-sha256 pins the whole file: a changed byte after the last component, which
// the device's reader never reads, passes plain verify and fails the pin.
TEST_F(UpgradePackTest, VerifyChecksThePinnedSha256AfterTheReader) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  const std::string container = ReadFile(Path("ud.bin"));
  WriteFile(Path("ud.bin"), container + "release 4.2");
  const std::string pin = Sha256sum(container + "release 4.2", dir_);
  WriteFile(Path("changed.bin"), container + "release 4.3");
  const std::string changed = Sha256sum(container + "release 4.3", dir_);
  ASSERT_EQ(Run({"verify", "changed.bin"}).status, 0);
  std::string rejected = container + "release 4.2";
  rejected[260] ^= 1;  // inside component 0's payload, bytes 256 to 265
  WriteFile(Path("rejected.bin"), rejected);
  ASSERT_EQ(Run({"create", "four.bin", "c0", "c1", "c2", "c3"}).status, 0);
  const std::string four = Sha256sum(ReadFile(Path("four.bin")), dir_);

  const std::string prefix = "upgrade-pack: verify: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"verify", "--expect-sha256", pin, "ud.bin"}, 0, ""},
      {{"verify", "ud.bin", "--expect-sha256", Upper(pin)}, 0, ""},
      {{"verify", "--strict", "--expect-sha256=" + pin, "ud.bin"}, 0, ""},
      {{"verify", "--expect-sha256", pin, "--", "changed.bin"},
       1,
       prefix + "changed.bin: whole-file SHA-256 check failed: expected digest " + pin +
           ", computed " + changed + "\n"},
      // The reader's verdict comes first: a rejected file is not digested.
      {{"verify", "--expect-sha256", Sha256sum(rejected, dir_), "rejected.bin"},
       1,
       prefix + "rejected.bin: component 0: Header MD5 check failed: stored digest " +
           Hex(rejected.substr(128 + 112, 16)) + ", computed " +
           Hex(Md5sum(rejected.substr(128, 112) + rejected.substr(256, 10))) +
           " (device's reader: Header MD5 check failed)\n"},
      // Under --strict a finding and a wrong digest both fail, both said.
      {{"verify", "--strict", "--expect-sha256", pin, "four.bin"},
       1,
       prefix + "four.bin: whole-file SHA-256 check failed: expected digest " + pin +
           ", computed " + four + "\n" + prefix + "four.bin: strict: only 4 component(s)"},
      {{"verify", "--expect-sha256", four, "four.bin"},
       0,
       "upgrade-pack: warning: only 4 component(s)"},
  };
  for (const Case& c : cases) {
    Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << c.args.back();
    EXPECT_EQ(result.out, "");
  }

  // --verbose shows the digest beside the reader's lines, as sha256sum prints it.
  Result verbose = Run({"verify", "--verbose", "--expect-sha256", pin, "ud.bin"});
  EXPECT_EQ(verbose.status, 0);
  const std::string line = pin + "  ud.bin\n";
  ASSERT_GE(verbose.out.size(), line.size());
  EXPECT_EQ(verbose.out.substr(verbose.out.size() - line.size()), line) << verbose.out;

  // A digest that is not 64 hex digits is bad usage, said in one line; nothing is read.
  const std::string malformed[] = {pin.substr(1),        pin + "0", "g" + pin.substr(1),
                                   "0x" + pin.substr(2), "",        " " + pin.substr(1)};
  for (const std::string& hex : malformed) {
    Result result = Run({"verify", "--expect-sha256", hex, "ud.bin"});
    EXPECT_EQ(result.status, 2) << hex;
    EXPECT_EQ(result.err,
              prefix + "--expect-sha256 '" + hex + "' is not a SHA-256 digest: 64 hex digits\n");
  }
  EXPECT_EQ(Run({"verify", "ud.bin", "--expect-sha256"}).status, 2);
  EXPECT_EQ(Run({"extract", "--expect-sha256", pin, "ud.bin", "0", "out"}).status, 2);
}

TEST_F(UpgradePackTest, InfoWalksPastABadDigestWhereVerifyStops) {
  MakeComponents({100, 2000, 10, 1, 5});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  std::string file = ReadFile(Path("ud.bin"));
  file[484 + 1500] ^= 1;  // inside the payload of component 1
  WriteFile(Path("ud.bin"), file);

  Result info = Run({"info", "--json", "ud.bin"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(JsonQuery(info.out, "[c[\"digest\"] for c in d[\"components\"]], d[\"sound\"]", dir_),
            "['good', 'bad', 'good', 'good', 'good'] False\n");
  // The reason names the component, in the record's own words, with both digests; verify adds
  // the device's text.
  std::string stored = Hex(file.substr(356 + 112, 16));
  std::string computed = Hex(Md5sum(file.substr(356, 112) + file.substr(484, 2000)));
  std::string reason =
      "component 1: Header MD5 check failed: stored digest " + stored + ", computed " + computed;
  Result text = Run({"info", "ud.bin"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("problem: " + reason + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  header digest   " + stored + " bad, computed " + computed + "\n"),
            std::string::npos)
      << text.out;

  Result verify = Run({"verify", "ud.bin"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "upgrade-pack: verify: ud.bin: " + reason +
                            " (device's reader: Header MD5 check failed)\n");
  Result extract = Run({"extract", "ud.bin", "0", "out"});
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err, "upgrade-pack: extract: ud.bin: " + reason +
                             " (device's reader: Header MD5 check failed)\n");

  // A damaged file header: the device reports only that it could not parse it.
  file = ReadFile(Path("ud.bin"));
  file[100] ^= 1;  // reserved bytes, covered by the digest
  WriteFile(Path("ud.bin"), file);
  verify = Run({"verify", "ud.bin"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.err.rfind("upgrade-pack: verify: ud.bin: file header: Header MD5 check failed: "
                             "stored digest " +
                                 Hex(file.substr(112, 16)) + ", computed " +
                                 Hex(Md5sum(file.substr(0, 112))) +
                                 " (device's reader: Unable to parse header)\n",
                             0),
            0u)
      << verify.err;
  info = Run({"info", "ud.bin"});
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.out.find("problem: file header: Header MD5 check failed: stored digest"),
            std::string::npos);
}

TEST_F(UpgradePackTest, InfoReportsTruncationAndForeignFiles) {
  MakeComponents({100, 2000});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1"}).status, 0);
  std::string file = ReadFile(Path("ud.bin"));
  std::string foreign = file;
  foreign.replace(356, 4, "ABCD");  // component 1's identity bytes
  // What info shows as the problem, and what verify gives beside the device reader's text.
  struct Case {
    std::string bytes;
    std::string problem;
    const char* device;
  } cases[] = {
      {file.substr(0, 1000), "component 1: the file ends 1484 bytes short of its payload",
       "Unable to read bytes"},
      {file.substr(0, 400),
       "component 1: the file ends inside its header, 44 of 128 bytes at byte 356",
       "Unable to read inner file header"},
      {file.substr(0, 300), "component 0: the file ends 56 bytes short of its payload",
       "Unable to read bytes"},
      {file.substr(0, 228),
       "component 0: the file ends inside its header, 100 of 128 bytes at byte 128",
       "Unable to read inner file header"},
      {file.substr(0, 128), "component 0: the file ends where its header should begin, at byte 128",
       "Unable to read inner file header"},
      {foreign,
       "component 1: Internal file header identity failed: no component header at byte 356 "
       "(identity bytes F1 E2 D3 C4 missing)",
       "Unable to parse inner header"},
      {file.substr(0, 50), "file header: the file is 50 bytes, shorter than a file header (128)",
       "Unable to read header bytes"},
      {std::string(200, 'x'),
       "file header: Header identity failed: not an upgrade container, the identity bytes "
       "55 DE AD BE EF 55 are missing",
       "Unable to parse header"},
  };
  for (const Case& c : cases) {
    WriteFile(Path("cut.bin"), c.bytes);
    Result info = Run({"info", "cut.bin"});
    EXPECT_EQ(info.status, 1) << c.problem;
    EXPECT_NE(info.out.find("problem: " + c.problem + "\n"), std::string::npos) << info.out;
    Result verify = Run({"verify", "cut.bin"});
    EXPECT_EQ(verify.status, 1) << c.problem;
    EXPECT_EQ(verify.err, "upgrade-pack: verify: cut.bin: " + c.problem +
                              " (device's reader: " + c.device + ")\n");
  }
  WriteFile(Path("tail.bin"), file + "trailing");
  Result tail = Run({"info", "tail.bin"});
  EXPECT_EQ(tail.status, 0);
  EXPECT_NE(tail.out.find("note: 8 bytes after the last component"), std::string::npos);
}

// The device stops reading once the payload sizes add up to the header's total, so empty
// components at the end are never reached: the warnings count what it reaches, and info lists
// only those, with how many the file holds.
TEST_F(UpgradePackTest, WarnsFromTheComponentsTheDeviceReaches) {
  const char kUnread[] =
      "components 2 to 4 are empty and follow the point where the payload "
      "sizes reach the header's total: the device never reads them";
  const char kFew[] = "only 2 component(s): the device extracts components 2, 3 and 4";
  MakeComponents({100, 50});
  WriteFile(Path("empty"), "");
  Result create = Run({"create", "o.bin", "c0", "c1", "empty", "empty", "empty"});
  EXPECT_EQ(create.status, 0);
  EXPECT_NE(create.err.find(kUnread), std::string::npos) << create.err;
  EXPECT_NE(create.err.find(kFew), std::string::npos) << create.err;

  // Never read, so they harm nothing: a note, which --strict does not count.
  Result info = Run({"info", "o.bin"});
  EXPECT_NE(info.out.find(std::string("note: ") + kUnread + "\n"), std::string::npos) << info.out;
  EXPECT_EQ(info.err.find(kUnread), std::string::npos) << info.err;
  EXPECT_NE(info.out.find("components: 2 the device reads, of 5 in the file\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("\n      2 "), std::string::npos) << info.out;
  Result json = Run({"info", "--json", "o.bin"});
  EXPECT_EQ(JsonQuery(json.out, "d[\"components_in_file\"], len(d[\"components\"])", dir_),
            "5 2\n");

  // All empty: the first component is read, and it is the only one.
  Result empty = Run({"create", "z.bin", "empty", "empty"});
  EXPECT_NE(empty.err.find("components 1 to 1 are empty"), std::string::npos) << empty.err;
}

// Layouts that the device's reader takes apart quickly and the walk once did not: sums of a
// position and a 32-bit size that wrapped, a total the sizes pass, a payload past 4 GiB, a
// trailing component with bytes. info, verify and extract end, and give the device's verdict at
// the record where the device gives it; info --strict and verify --strict agree.
TEST_F(UpgradePackTest, EveryLayoutEndsWithTheDevicesVerdictWhereTheDeviceGivesIt) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "five.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  WriteFile(Path("empty"), "");
  ASSERT_EQ(Run({"create", "seven.bin", "c0", "c1", "c2", "c3", "c4", "empty", "empty"}).status, 0);
  const std::string five = ReadFile(Path("five.bin"));
  // The device reads one empty component and stops; a header follows whose size, added to the
  // header's 128 in 32 bits, gives 0 (or 127).
  const std::string oneEmpty = Assemble(0, {{0, ""}});
  std::string badDigest = oneEmpty + ComponentHeader(0xFFFFFF80, "");
  badDigest[256 - 16] ^= 1;
  // More components than the device's reader records (64) before the sizes reach the total.
  std::vector<Part> many(64, Part{0, ""});
  many.push_back(Part{1, "x"});
  const std::string tooMany =
      "component 64: the device's reader records at most 64 components, "
      "and the payload sizes have not reached the file header's fileSize "
      "by then";
  const char kOnlyOne[] = "strict: only 1 component(s)";
  const char kAfterTotal[] =
      "follow the point where the payload sizes reach the header's total: the device never reads "
      "them";
  struct Case {
    const char* what;
    std::string bytes;
    int infoStatus;
    std::vector<std::string> infoLines;  // each a whole line of info's output
    int strictStatus;                    // of info --strict and verify --strict
    int verifyStatus;
    std::string verifyReason;  // what follows "NAME: " on stderr; empty when accepted
  } cases[] = {
      {"a size that wraps to 0",
       oneEmpty + ComponentHeader(0xFFFFFF80, ""),
       0,
       {"components: 1", "note: 128 bytes after the last component, never read by the device"},
       1,
       0,
       ""},
      {"a size that wraps to 127",
       oneEmpty + ComponentHeader(0xFFFFFFFF, ""),
       0,
       {"components: 1", "note: 128 bytes after the last component, never read by the device"},
       1,
       0,
       ""},
      {"a bad digest before it",
       badDigest,
       1,
       {},
       1,
       1,
       "component 0: Header MD5 check failed: stored digest " + Hex(badDigest.substr(240, 16)) +
           ", computed " + Hex(Md5sum(badDigest.substr(128, 112))) +
           " (device's reader: Header MD5 check failed)"},
      {"a total that the sizes pass",
       Assemble(50, {{100, std::string(100, 'p')}}),
       1,
       {"problem: component 1: the file ends where its header should begin, at byte 356, after "
        "the payload sizes passed the file header's fileSize of 50 at component 0"},
       1,
       1,
       "component 1: the file ends where its header should begin, at byte 356, after the payload "
       "sizes passed the file header's fileSize of 50 at component 0 (device's reader: Unable to "
       "read inner file header)"},
      {"a payload past 4 GiB",
       Assemble(0xFFFFFF00, {{0xFFFFFF00, ""}}),
       1,
       {"problem: component 0: its payload of 4294967040 bytes would end at byte 4294967296, past "
        "byte 4294967295, the last that the device's 32-bit positions reach"},
       1,
       1,
       "component 0: its payload of 4294967040 bytes would end at byte 4294967296, past byte "
       "4294967295, the last that the device's 32-bit positions reach (device's reader: Unable "
       "to read bytes)"},
      {"more components than the reader records",
       Assemble(1, many),
       1,
       {"problem: " + tooMany},
       1,
       1,
       tooMany + " (device's reader: More internal files than the 64 a container may hold)"},
      {"a trailing component with bytes",
       five + ComponentHeader(10, "0123456789") + "0123456789",
       0,
       {"components: 5 the device reads, of 6 in the file",
        std::string("note: components 5 to 5 hold 10 payload bytes and ") + kAfterTotal},
       0,
       0,
       ""},
      {"trailing empty components",
       ReadFile(Path("seven.bin")),
       0,
       {"components: 5 the device reads, of 7 in the file",
        std::string("note: components 5 to 6 are empty and ") + kAfterTotal},
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    WriteFile(Path("case.bin"), c.bytes);
    Result info = Run({"info", "case.bin"});
    EXPECT_EQ(info.status, c.infoStatus) << c.what << "\n" << info.out << info.err;
    for (const std::string& line : c.infoLines) {
      EXPECT_NE(info.out.find("\n" + line + "\n"), std::string::npos) << c.what << "\n" << info.out;
    }
    // The reason is the device's stop, so it is the only problem of a file that ends there.
    size_t problems = 0;
    for (size_t at = 0; (at = info.out.find("\nproblem: ", at)) != std::string::npos; ++at)
      ++problems;
    EXPECT_EQ(problems, c.infoStatus == 0 ? 0u : 1u) << c.what << "\n" << info.out;
    Result json = Run({"info", "--json", "case.bin"});
    EXPECT_EQ(JsonQuery(json.out,
                        "d[\"sound\"], d[\"components_in_file\"] >= len(d[\"components\"])", dir_),
              c.infoStatus == 0 ? "True True\n" : "False True\n")
        << c.what;

    Result infoStrict = Run({"info", "--strict", "case.bin"});
    Result verifyStrict = Run({"verify", "--strict", "case.bin"});
    EXPECT_EQ(infoStrict.status, c.strictStatus) << c.what << "\n" << infoStrict.out;
    EXPECT_EQ(verifyStrict.status, c.strictStatus) << c.what << "\n" << verifyStrict.err;
    if (c.verifyStatus == 0 && c.strictStatus != 0) {
      EXPECT_NE(infoStrict.out.find(std::string("problem: ") + kOnlyOne), std::string::npos)
          << c.what << "\n"
          << infoStrict.out;
      EXPECT_NE(verifyStrict.err.find(std::string("case.bin: ") + kOnlyOne), std::string::npos)
          << c.what << "\n"
          << verifyStrict.err;
    }

    Result verify = Run({"verify", "case.bin"});
    EXPECT_EQ(verify.status, c.verifyStatus) << c.what << "\n" << verify.err;
    Result extract = Run({"extract", "case.bin", "0", "out"});
    EXPECT_EQ(extract.status, c.verifyStatus) << c.what << "\n" << extract.err;
    if (!c.verifyReason.empty()) {
      EXPECT_EQ(verify.err, "upgrade-pack: verify: case.bin: " + c.verifyReason + "\n") << c.what;
      EXPECT_EQ(extract.err, "upgrade-pack: extract: case.bin: " + c.verifyReason + "\n") << c.what;
      EXPECT_EQ(verifyStrict.err, verify.err) << c.what;
    }
  }
}

// The device's reader refuses a payload that would end past 4 GiB before it reads any of it, in a
// file that holds every byte too. The file is sparse, and neither the reader nor the walk reads
// the payload, so its digest does not matter. (info reads every byte for the file's SHA-256,
// which takes long; the same walk gives info's verdict on the short file above.)
TEST_F(UpgradePackTest, APayloadPast4GiBIsRefusedAsTheDeviceRefusesIt) {
  const uint32_t kSize = 0xFFFFFF00;  // header, component header and this end at 4 GiB
  WriteFile(Path("big.bin"), Assemble(kSize, {{kSize, ""}}));
  ASSERT_EQ(truncate(Path("big.bin").c_str(), off_t{1} << 32), 0) << "sparse files needed";
  const std::string reason =
      "big.bin: component 0: its payload of 4294967040 bytes would end at byte 4294967296, past "
      "byte 4294967295, the last that the device's 32-bit positions reach (device's reader: "
      "Unable to read bytes)\n";
  Result verify = Run({"verify", "--strict", "big.bin"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.err, "upgrade-pack: verify: " + reason);
  Result extract = Run({"extract", "big.bin", "0", "out"});
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err, "upgrade-pack: extract: " + reason);
}

// "--" ends the options for every command that reads a container.
TEST_F(UpgradePackTest, DoubleDashBeforeAFileNameThatLooksLikeAnOption) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  fs::rename(Path("ud.bin"), Path("-ud.bin"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "--", "-ud.bin"},
                                               {"info", "--json", "--", "-ud.bin"},
                                               {"info", "--strict", "--", "-ud.bin"},
                                               {"verify", "--", "-ud.bin"},
                                               {"extract", "--", "-ud.bin", "1", "out"}}) {
    Result result = Run(args);
    EXPECT_EQ(result.status, 0) << args[1] << result.err;
    EXPECT_EQ(result.err, "") << args[1];
  }
  EXPECT_EQ(Run({"info", "-ud.bin"}).status, 2);
  EXPECT_EQ(Run({"info", "--", "-ud.bin", "--json"}).status, 2);  // one FILE only
}

// verify --strict and info --strict fail on what would make the device's run fail after its
// reader accepted the file; without --strict the same findings are warnings and the status 0.
TEST_F(UpgradePackTest, StrictFailsOnWhatTheDeviceRunWouldTripOver) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  for (const char* command : {"verify", "info"}) {
    Result strict = Run({command, "--strict", "ud.bin"});
    EXPECT_EQ(strict.status, 0) << command << strict.err;
    EXPECT_EQ(strict.err, "") << command;
  }

  // An ELF header: class, byte order and machine decide.
  auto elf = [](unsigned char elfClass, unsigned char order, uint16_t machine) {
    std::string bytes =
        "\x7f"
        "ELF";
    bytes += static_cast<char>(elfClass);
    bytes += static_cast<char>(order);
    bytes.resize(18, '\1');
    bytes += static_cast<char>(machine & 0xff);
    bytes += static_cast<char>(machine >> 8);
    return bytes + std::string(40, '\0');
  };
  const char kCannotStart[] =
      "component 2, the validator, is neither an ELF program for 32-bit ARM";
  struct Case {
    const char* what;
    std::string validator;
    bool startable;
  } cases[] = {
      {"ARM, 32-bit, little-endian", elf(1, 1, 40), true},
      {"a script", "#!/bin/sh\nexit 0\n", true},
      {"x86-64", elf(2, 1, 62), false},
      {"ARM, big-endian", elf(1, 2, 40), false},
      {"ARM, 64-bit class", elf(2, 1, 40), false},
      {"data", std::string(64, 'x'), false},
  };
  for (const Case& c : cases) {
    WriteFile(Path("validator"), c.validator);
    Result create = Run({"create", "v.bin", "c0", "c1", "validator", "c3", "c4"});
    EXPECT_EQ(create.status, 0) << c.what;
    EXPECT_EQ(create.err.find(kCannotStart) == std::string::npos, c.startable) << c.what;
    Result loose = Run({"verify", "v.bin"});
    EXPECT_EQ(loose.status, 0) << c.what;
    Result strict = Run({"verify", "--strict", "v.bin"});
    EXPECT_EQ(strict.status, c.startable ? 0 : 1) << c.what << strict.err;
    EXPECT_EQ(strict.err.find("strict: component 2") != std::string::npos, !c.startable) << c.what;
  }

  // Fewer than five components read.
  ASSERT_EQ(Run({"create", "four.bin", "c0", "c1", "c2", "c3"}).status, 0);
  EXPECT_EQ(Run({"verify", "four.bin"}).status, 0);
  Result strict = Run({"verify", "--strict", "four.bin"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("four.bin: strict: only 4 component(s)"), std::string::npos)
      << strict.err;
  Result info = Run({"info", "--strict", "four.bin"});
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.out.find("problem: strict: only 4 component(s)"), std::string::npos) << info.out;
  EXPECT_EQ(Run({"extract", "--strict", "four.bin", "0", "out"}).status, 2);
}

// One recipe, three ways of giving it (COMPONENTs with empty files, role options, a manifest):
// the same bytes every time, whatever the inputs' times or the directory create runs in.
TEST_F(UpgradePackTest, SameRecipeGivesTheSameBytesByEveryRoute) {
  std::vector<std::string> contents = MakeComponents({0, 0, 700, 3000, 129});
  const std::string text40(
      "\xFF"
      "A\x01",
      3);  // not UTF-8
  ASSERT_EQ(
      Run({"create", "--number6", "0x10", "--text8", "release 4.2", "--text40", text40, "plain.bin",
           "c0", "c1", "--text16", "validator", "c2", "--number4", "7", "c3", "c4"})
          .status,
      0);
  // Component options apply to the next component, a role's as much as a COMPONENT's.
  Result roles = Run({"create", "--number6", "16", "--text8=release 4.2", "--text40", text40,
                      "roles.bin", "--text16", "validator", "--validator", "c2", "--number4", "7",
                      "--kernel", "c3", "--fsdb", "c4"});
  ASSERT_EQ(roles.status, 0) << roles.err;

  fs::create_directory(Path("recipe"));
  for (const char* name : {"c2", "c3", "c4"}) fs::copy_file(Path(name), Path("recipe") / name);
  WriteFile(Path("recipe/ud.json"), R"({
  "comment": "release 4.2 for the field",
  "header": {"number6": 16, "text8": "release 4.2", "text40_hex": "ff4101"},
  "components": [
    {},
    {"comment": "no configuration in this release"},
    {"file": "c2", "text16": "validator"},
    {"file": "c3", "number4": "0x7"},
    {"file": "c4"}
  ]
}
)");
  Result manifest = Run({"create", "--manifest", "recipe/ud.json", "manifest.bin"});
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  EXPECT_EQ(manifest.err, "");
  // As an editor may save it, with a UTF-8 byte-order mark before the text.
  WriteFile(Path("recipe/marked.json"), "\xEF\xBB\xBF" + ReadFile(Path("recipe/ud.json")));
  Result marked = Run({"create", "--manifest", "recipe/marked.json", "marked.bin"});
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.err, "");

  std::string plain = ReadFile(Path("plain.bin"));
  // Compared whole, reported short: the files are kilobytes of random bytes.
  EXPECT_TRUE(ReadFile(Path("roles.bin")) == plain);
  EXPECT_TRUE(ReadFile(Path("manifest.bin")) == plain);
  EXPECT_TRUE(ReadFile(Path("marked.bin")) == plain);
  EXPECT_EQ(plain.substr(40, 3), text40);
  // Again later, with an input's time changed: nothing of the moment goes into the file.
  fs::last_write_time(Path("recipe/c3"), fs::file_time_type::clock::now() - std::chrono::hours(5));
  ASSERT_EQ(Run({"create", "--manifest", "recipe/ud.json", "again.bin"}).status, 0);
  EXPECT_TRUE(ReadFile(Path("again.bin")) == plain);
  Result extract = Run({"extract", "manifest.bin", "3", "kernel"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_TRUE(ReadFile(Path("kernel")) == contents[3]);
}

TEST_F(UpgradePackTest, RefusesAFaultyRecipeSayingWhereAndLeavesOutAlone) {
  MakeComponents({10, 10, 10, 10, 10});
  WriteFile(Path("ud.bin"), "not a container, and not to be replaced");
  struct Case {
    std::string manifest;  // empty: none written, the arguments say it all
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {R"({"components": [{"file": "c0", "size": 3}]})",
       {},
       "m.json: line 1, column 40: unknown member \"size\""},
      {"{\"components\": [{\"file\": \"c0\"},\n  {\"file\": 5}]}",
       {},
       "m.json: line 2, column 12: \"file\" must be a string, not a number"},
      {R"({"components": []})", {}, "\"components\" must list at least one component"},
      {R"({"header": {"text8": "x"}})", {}, "\"components\" must list at least one component"},
      {R"({"header": {"text56": "123456789"}, "components": [{}]})",
       {},
       "\"text56\" text is 9 bytes; the field holds 8"},
      {R"({"header": {"number6": 65536}, "components": [{}]})",
       {},
       "\"number6\" '65536' is not a number from 0 to 65535"},
      {R"({"header": {"number64": -1}, "components": [{}]})", {}, "'-1' is not a number"},
      {R"({"header": {"number64": 1.5}, "components": [{}]})", {}, "'1.5' is not a number"},
      {R"({"header": {"number64_hex": "01"}, "components": [{}]})",
       {},
       "unknown member \"number64_hex\""},
      {R"({"header": {"text8_hex": "0g"}, "components": [{}]})",
       {},
       "\"text8_hex\" must be pairs of hex digits"},
      {R"({"header": {"text8": "a", "text8_hex": "61"}, "components": [{}]})",
       {},
       "\"text8\" given twice, as text and as hex"},
      {R"({"components": [{}], "components": [{}]})",
       {},
       "line 1, column 22: \"components\" given twice"},
      {R"({"components": [{"file": "c0"}]} x)", {}, "text after the end of the JSON value"},
      {R"({"components": [{"file": "c0"})", {}, "line 1, column 31: expected ',' or ']'"},
      // After a byte-order mark, columns count from the first character, as an editor shows.
      {"\xEF\xBB\xBF"
       R"({"components": [{"file": "c0"})",
       {},
       "line 1, column 31: expected ',' or ']'"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", {}, "line 1, column 1: not a JSON value"},
      {R"({"components": [{"file": "missing"}]})", {}, "cannot open component 0 'missing'"},
      {R"({"components": [{}]})", {"c0"}, "give no others on the command line"},
      {R"({"components": [{}]})", {"--text8", "x"}, "give no others on the command line"},
      {"", {"--manifest", "absent.json"}, "cannot open manifest absent.json"},
      {"",
       {"--validator", "c2", "--kernel", "c3"},
       "--fsdb missing: the device extracts all three of --validator, --kernel and --fsdb"},
      {"",
       {"c0", "c1", "c1", "--validator", "c2", "--kernel", "c3", "--fsdb", "c4"},
       "COMPONENTs are components 0 and 1 only; 3 given"},
      {"", {"--validator", "c2", "--validator", "c3"}, "--validator given twice"},
  };
  const std::string before = ReadFile(Path("ud.bin"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", "--force"};
    if (!c.manifest.empty()) {
      WriteFile(Path("m.json"), c.manifest);
      args.insert(args.end(), {"--manifest", "m.json"});
    }
    args.push_back("ud.bin");
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result result = Run(args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(Path("ud.bin")), before) << c.message;
  }
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "m.json", "ud.bin"}));
}

// A manifest is UTF-8 text: a byte sequence that is not UTF-8, in a string or anywhere else, is
// refused where it begins, as is a \u escape of half a surrogate pair; the same characters written
// well come through as their UTF-8 bytes.
TEST_F(UpgradePackTest, ManifestIsUtf8Throughout) {
  // Component 0's text16 holds what is written between the quotes, from column 29 of line 1.
  auto text16 = [](const std::string& inside) {
    return R"({"components": [{"text16": ")" + inside + R"("}]})";
  };
  const std::string hint = "; give a text field's exact bytes as NAME_hex";
  struct Refused {
    std::string manifest;
    std::string message;  // after "m.json: "
  } refused[] = {
      {text16("\xFF\xFE"), "line 1, column 29: not UTF-8 (byte FF, which UTF-8 never uses)"},
      {text16("\xF8\x88\x80\x80\x80"), "line 1, column 29: not UTF-8 (byte F8, which UTF-8 never"},
      {text16("\x80"), "line 1, column 29: not UTF-8 (stray continuation byte 80)"},
      {text16("a\xC3\xA9\xBF"), "line 1, column 32: not UTF-8 (stray continuation byte BF)"},
      {text16("\xC0\xAF"), "line 1, column 29: not UTF-8 (overlong form C0 AF)"},
      {text16("\xC1\xBF"), "line 1, column 29: not UTF-8 (overlong form C1 BF)"},
      {text16("\xE0\x9F\xBF"), "line 1, column 29: not UTF-8 (overlong form E0 9F BF)"},
      {text16("\xF0\x8F\xBF\xBF"), "line 1, column 29: not UTF-8 (overlong form F0 8F BF BF)"},
      {text16("\xED\xA0\x80"), "line 1, column 29: not UTF-8 (surrogate ED A0 80)"},
      {text16("\xED\xBF\xBF"), "line 1, column 29: not UTF-8 (surrogate ED BF BF)"},
      {text16("\xF4\x90\x80\x80"),
       "line 1, column 29: not UTF-8 (code point past U+10FFFF F4 90 80 80)"},
      {text16("\xF7\xBF\xBF\xBF"),
       "line 1, column 29: not UTF-8 (code point past U+10FFFF F7 BF BF BF)"},
      {text16("\xC3"), "line 1, column 29: not UTF-8 (truncated sequence C3)"},
      {text16("\xE2\x82"), "line 1, column 29: not UTF-8 (truncated sequence E2 82)"},
      {text16("\xF0\x9F\x98 "), "line 1, column 29: not UTF-8 (truncated sequence F0 9F 98)"},
      // Outside strings, and before a fault of the syntax that comes later.
      {"{\"comment\": \"ok\",\n \xFF \"components\": [{}]}",
       "line 2, column 2: not UTF-8 (byte FF, which UTF-8 never uses)"},
      {"{\"components\": [{}]}\n\xE2", "line 2, column 1: not UTF-8 (truncated sequence E2)"},
      {"{\"components\": [{}] \xC0\x80}", "line 1, column 21: not UTF-8 (overlong form C0 80)"},
      // Escapes: a surrogate only as the first half of a pair, where its escape begins.
      {text16(R"(\ud800)"), "line 1, column 29: a high surrogate must be followed by a low one"},
      {text16(R"(ab\udbff\u0041)"),
       "line 1, column 31: a high surrogate must be followed by a low one"},
      {text16(R"(\ud800\ud800)"),
       "line 1, column 29: a high surrogate must be followed by a low one"},
      {text16(R"(\udc00\ud800)"), "line 1, column 29: a low surrogate without a high one"},
  };
  for (const Refused& c : refused) {
    WriteFile(Path("m.json"), c.manifest);
    Result result = Run({"create", "--manifest", "m.json", "ud.bin"});
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find("m.json: " + c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(hint), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path("ud.bin"))) << c.message;
  }

  struct Accepted {
    std::string inside;
    std::string bytes;
  } accepted[] = {
      {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},                // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},  // U+0800, U+D7FF
      {"\xEE\x80\x80\xEF\xBF\xBF", "\xEE\x80\x80\xEF\xBF\xBF"},  // U+E000, U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000, U+10FFFF
      {R"(\u00e9\u07FF\ud7ff\ue000)", "\xC3\xA9\xDF\xBF\xED\x9F\xBF\xEE\x80\x80"},
      {R"(\ud800\udc00\ud83d\ude00\udbff\udfff)",
       "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  for (const Accepted& c : accepted) {
    WriteFile(Path("m.json"), text16(c.inside));
    Result result = Run({"create", "--manifest", "m.json", "ud.bin"});
    ASSERT_EQ(result.status, 0) << c.inside << ": " << result.err;
    std::string field = c.bytes + std::string(32 - c.bytes.size(), '\0');
    EXPECT_EQ(Hex(ReadFile(Path("ud.bin")).substr(128 + 16, 32)), Hex(field)) << c.inside;
    fs::remove(Path("ud.bin"));
  }
}

// Names are checked for repeats as an object is read, once each: a manifest of the largest size
// accepted, one object of a hundred thousand names, is refused at the name given again at its
// end as quickly as a small one (compared pairwise, its names took seconds).
TEST_F(UpgradePackTest, ManyNamesInAnObjectAreCheckedOnceEach) {
  std::string manifest = R"({"components": [{)";
  char name[16];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "\"%x\":0,", i);
    manifest += name;
  }
  manifest += "\n \"0\":0}]}";
  ASSERT_LT(manifest.size(), 1024u * 1024);
  WriteFile(Path("m.json"), manifest);
  Result result = Run({"create", "--manifest", "m.json", "ud.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "upgrade-pack: create: m.json: line 2, column 2: \"0\" given twice\n");
}

// The progress line is for a person watching: drawn on a terminal, never into a captured stderr.
TEST_F(UpgradePackTest, ProgressOnATerminalOnly) {
  MakeComponents({0, 0, 10, 200000, 10});
  const std::vector<std::pair<std::string, std::string>> now = {
      {"UPGRADE_PACK_PROGRESS_DELAY", "0"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in the order drawn
  } cases[] = {
      {{"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}, {"create ud.bin: "}},
      {{"verify", "ud.bin"}, {"verify ud.bin: "}},
      {{"extract", "ud.bin", "3", "kernel"}, {"verify ud.bin: ", "extract kernel: "}},
      // info reads on past the total, where the reader stops, and says why.
      {{"info", "ud.bin"}, {"info ud.bin, the SHA-256 of every byte: "}},
  };
  for (const Case& c : cases) {
    Result shown = RunOnTerminal(c.args, now);
    EXPECT_EQ(shown.status, 0) << shown.err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = shown.err.find("\r" + line, at);
      ASSERT_NE(at, std::string::npos) << shown.err;
    }
    // The last one shows the whole amount and is ended, so a shell prompt starts afresh.
    EXPECT_NE(shown.err.find("(100%)", at), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("MiB/s", at), std::string::npos) << shown.err;
    ASSERT_GE(shown.err.size(), 2u);
    EXPECT_EQ(shown.err.substr(shown.err.size() - 2), "\r\n") << shown.err;  // the terminal's \n

    setenv("UPGRADE_PACK_PROGRESS_DELAY", "0", 1);
    Result captured = Run(c.args);
    unsetenv("UPGRADE_PACK_PROGRESS_DELAY");
    EXPECT_EQ(captured.status, 0);
    EXPECT_EQ(captured.err, "") << c.args[0];
  }
  // With a pinned digest the line goes on from the reader's pass to the digest's.
  Result pinned = RunOnTerminal(
      {"verify", "--expect-sha256", Sha256sum(ReadFile(Path("ud.bin")), dir_), "ud.bin"}, now);
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  const size_t reader = pinned.err.find("\rverify ud.bin: ");
  ASSERT_NE(reader, std::string::npos) << pinned.err;
  const size_t digest = pinned.err.find("\rsha256 ud.bin: ", reader);
  ASSERT_NE(digest, std::string::npos) << pinned.err;
  EXPECT_NE(pinned.err.find("(100%)", digest), std::string::npos) << pinned.err;
  // Without the variable, short work draws nothing even on a terminal.
  Result quick = RunOnTerminal({"verify", "ud.bin"}, {});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.err, "");
}

// A report that never reached its reader is a failure: every write to stdout that fails, at once
// or only when it is flushed or closed, ends in status 1 with one line on stderr that names it.
// A command that had nothing to write there succeeds whatever stdout is.
TEST_F(UpgradePackTest, AFailedWriteToStandardOutputFailsTheRun) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  const std::string pin = Sha256sum(ReadFile(Path("ud.bin")), dir_);
  const char kFull[] = "cannot write standard output: No space left on device\n";
  // The reader's own lines stop at their first failed write, and the reason may be gone by the
  // end; the line names what failed all the same.
  const char kLines[] = "cannot write standard output";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // how the last line on stderr begins
  } cases[] = {
      {{"--help"}, std::string("upgrade-pack: ") + kFull},
      {{"--version"}, std::string("upgrade-pack: ") + kFull},
      {{"create", "--help"}, std::string("upgrade-pack: create: ") + kFull},
      {{"info", "ud.bin"}, std::string("upgrade-pack: info: ") + kFull},
      {{"info", "--json", "ud.bin"}, std::string("upgrade-pack: info: ") + kFull},
      {{"info", "--json", "missing"}, std::string("upgrade-pack: info: ") + kFull},
      {{"verify", "--verbose", "ud.bin"}, std::string("upgrade-pack: verify: ") + kLines},
      // The digest's line after them is the tool's own, and its flush says why.
      {{"verify", "--verbose", "--expect-sha256", pin, "ud.bin"},
       std::string("upgrade-pack: verify: ") + kFull},
      {{"extract", "--verbose", "ud.bin", "3", "kernel"},
       std::string("upgrade-pack: extract: ") + kLines},
  };
  auto lastLine = [](const std::string& text) {
    const size_t end = text.empty() ? 0 : text.size() - 1;
    const size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++found;
    return found;
  };
  for (const Case& c : cases) {
    Result result = Run(c.args, RLIM_INFINITY, "/dev/full");
    EXPECT_EQ(result.status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(lastLine(result.err).rfind(c.line, 0), 0u) << result.err;
    EXPECT_EQ(count(result.err, "cannot write"), 1u) << result.err;
  }
  // A full filesystem: the limit (which the line on stderr keeps) is reached after the first few
  // of the reader's lines.
  Result limited = Run({"verify", "--verbose", "ud.bin"}, 64, (dir_ / "verify.log").string());
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err.rfind(std::string("upgrade-pack: verify: ") + kLines, 0), 0u)
      << limited.err;
  EXPECT_EQ(count(limited.err, "\n"), 1u) << limited.err;
  EXPECT_LE(fs::file_size(Path("verify.log")), 64u);

  for (const std::string& out : {std::string("/dev/full"), std::string("-")}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", "ud.bin"},
          {"verify", "--expect-sha256", pin, "ud.bin"},
          {"extract", "ud.bin", "3", "kernel"},
          {"create", "again.bin", "c0", "c1", "c2", "c3", "c4"}}) {
      Result result = Run(args, RLIM_INFINITY, out);
      EXPECT_EQ(result.status, 0) << out << " " << args[0] << "\n" << result.err;
      EXPECT_EQ(result.err, "") << out << " " << args[0];
    }
  }
  // With no stdout at all, one that had something to write fails.
  Result closed = Run({"info", "ud.bin"}, RLIM_INFINITY, "-");
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "upgrade-pack: info: cannot write standard output: Bad file descriptor\n");
}

// Past a file-size limit the device's extraction fails as on a full ramdisk: status 1 with its
// text, and nothing left at OUT; the run is not ended by the limit's signal.
TEST_F(UpgradePackTest, AFailedWriteToAnExtractedFileFailsTheRun) {
  std::vector<std::string> contents = MakeComponents({10, 20, 30, 20000, 50});
  ASSERT_EQ(Run({"create", "ud.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  Result result = Run({"extract", "ud.bin", "3", "kernel"}, 8192);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "upgrade-pack: extract: ud.bin: Couldn't write extraction file kernel: error: File "
            "too large\n");
  EXPECT_FALSE(fs::exists(Path("kernel")));
}

// What follows the header's total is counted for info in its one pass over the file, a buffer at
// a time: headers that straddle the buffers, payloads longer than a buffer, a last component
// that the file cuts short. verify, whose reader stops at the total, reads none of it.
TEST_F(UpgradePackTest, WhatFollowsTheTotalIsCountedInOnePass) {
  MakeComponents({10, 20, 30, 40, 50});
  ASSERT_EQ(Run({"create", "five.bin", "c0", "c1", "c2", "c3", "c4"}).status, 0);
  const std::string five = ReadFile(Path("five.bin"));
  const std::string empty = ComponentHeader(0, "");
  const std::string longPayload = RandomBytes(100000, 7), shortPayload = RandomBytes(77, 8);
  const std::string tail = Repeat(empty, 600) + ComponentHeader(100000, longPayload) + longPayload +
                           Repeat(empty, 700) + ComponentHeader(77, shortPayload) + shortPayload +
                           Repeat(empty, 3);
  const std::string cut = ComponentHeader(1000, "") + std::string(999, 'c');
  const std::string after = "\nnote: " + std::string(kAfterTotalNote);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;  // whole lines of info's output
  } cases[] = {
      {"components only",
       five + tail,
       {"components: 5 the device reads, of 1310 in the file",
        "note: components 5 to 1309 hold 100077 payload bytes and " + std::string(kAfterTotalNote),
        "note: " + std::to_string(tail.size()) +
            " bytes after the last component, never read by the device"}},
      {"a last component cut short",
       five + tail + cut,
       {"components: 5 the device reads, of 1310 in the file",
        "note: " + std::to_string(tail.size() + cut.size()) +
            " bytes after the last component, never read by the device"}},
      {"a part of a header",
       five + tail + empty.substr(0, 50),
       {"components: 5 the device reads, of 1310 in the file"}},
  };
  for (const Case& c : cases) {
    WriteFile(Path("tail.bin"), c.bytes);
    Result info = Run({"info", "tail.bin"});
    EXPECT_EQ(info.status, 0) << c.what << "\n" << info.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(info.out.find("\n" + line + "\n"), std::string::npos) << c.what << "\n" << info.out;
    }
    // Every byte once and in order, those the count read included.
    EXPECT_NE(info.out.find("file sha256 " + Sha256sum(c.bytes, dir_) + "\n"), std::string::npos)
        << c.what;
    Result json = Run({"info", "--json", "tail.bin"});
    EXPECT_EQ(JsonQuery(json.out, "d[\"components_in_file\"], d[\"sha256\"]", dir_),
              "1310 " + Sha256sum(c.bytes, dir_) + "\n")
        << c.what;
    Result verify = Run({"verify", "--strict", "tail.bin"});
    EXPECT_EQ(verify.status, 0) << c.what << "\n" << verify.err;
    EXPECT_EQ(verify.err, "") << c.what;
  }
}

TEST_F(UpgradePackTest, VersionIsTheProjects) {
  Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "upgrade-pack " UPGRADE_PACK_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
