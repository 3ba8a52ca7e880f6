// Tests of the upgrade container reader: containers are built byte by byte here, written to a
// fresh directory, and the reader's results, its standard-output lines and the extracted files
// are compared with what the format dictates.
//
// The builder seals headers with our own MD5 module. That does not make the tests circular: the
// module is pinned independently by md5_test (RFC 1321 vectors and an external tool), and what
// is tested here is the reader's walk, not the digest.
#include "container/upgrade_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "container/md5/md5.h"
#include "gtest/gtest.h"
#include "tests/support/captured_stdout.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

using orvel::upgradeFile::UpgradeFile;
using Bytes = std::vector<uint8_t>;

// How the reader ends a message about a failed call: the C library's text for the error number,
// which differs between C libraries (ESPIPE is "Illegal seek" in glibc, "Invalid seek" in musl).
std::string ErrorSuffix(int errnum) { return std::string(": error: ") + std::strerror(errnum); }

void PutBigEndian32(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<uint8_t>(value);
}

void PutText(Bytes& bytes, size_t at, const std::string& text) {
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

void Digest(const Bytes& a, size_t aLength, const Bytes& b, uint8_t* out) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, a.data(), static_cast<int32_t>(aLength));
  if (!b.empty()) md5_append(&state, b.data(), static_cast<int32_t>(b.size()));
  md5_finish(&state, out);
}

// A file header announcing fileSize, with every informational field filled so that their
// decoding can be checked.
Bytes FileHeader(uint32_t fileSize) {
  Bytes h(128, 0);
  const uint8_t identity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
  std::memcpy(h.data(), identity, sizeof identity);
  h[6] = 0x12;
  h[7] = 0x34;
  PutText(h, 8, std::string("model\0x", 7));
  PutText(h, 40, "0123456789abcdef");
  PutText(h, 56, "v1");
  PutBigEndian32(h, 64, 0x01020304);
  PutText(h, 68, "abcdefgh");
  PutText(h, 76, std::string("\0\0tail", 6));
  PutBigEndian32(h, 84, 0xA0B0C0D0);
  PutBigEndian32(h, 88, fileSize);
  return h;
}

void SealFileHeader(Bytes& h) { Digest(h, 112, Bytes(), h.data() + 112); }

// A component header declaring `declared` payload bytes, sealed over the given payload.
Bytes ComponentHeader(uint32_t declared, const Bytes& payload) {
  Bytes h(128, 0);
  const uint8_t identity[] = {0xF1, 0xE2, 0xD3, 0xC4};
  std::memcpy(h.data(), identity, sizeof identity);
  PutBigEndian32(h, 4, 0xDEADBEEF);
  PutBigEndian32(h, 8, 7);
  PutBigEndian32(h, 12, declared);
  PutText(h, 16, std::string("kernel\0\0junk", 12));
  Digest(h, 112, payload, h.data() + 112);
  return h;
}

Bytes Payload(size_t size, uint8_t seed) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return p;
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes Component(const Bytes& payload) {
  Bytes c = ComponentHeader(static_cast<uint32_t>(payload.size()), payload);
  Append(c, payload);
  return c;
}

// A well-formed container: file header announcing the sum of the payloads, then the components.
Bytes Container(const std::vector<Bytes>& payloads) {
  uint32_t total = 0;
  for (const Bytes& p : payloads) total += static_cast<uint32_t>(p.size());
  Bytes file = FileHeader(total);
  SealFileHeader(file);
  for (const Bytes& p : payloads) Append(file, Component(p));
  return file;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) Append(all, p);
  return all;
}

Bytes SealedFileHeader(uint32_t fileSize) {
  Bytes h = FileHeader(fileSize);
  SealFileHeader(h);
  return h;
}

Bytes Flipped(Bytes bytes, size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

using orvel::testing::OpenDescriptors;

class UpgradeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = OpenDescriptors(); }

  void TearDown() override { EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptor left open"; }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Parses with standard output captured; returns the lines printed.
  std::string Parse(UpgradeFile& reader, bool& result) {
    orvel::testing::CapturedStdout capture;
    result = reader.ParseFile();
    return capture.Finish();
  }

  std::string Extract(UpgradeFile& reader, uint32_t index, const std::string& destination,
                      bool& result) {
    orvel::testing::CapturedStdout capture;
    result = reader.ExtractFile(index, destination);
    return capture.Finish();
  }

  orvel::testing::TempDir temp_;
  const std::string dir_ = temp_.Path();
  size_t descriptors_ = 0;
};

TEST_F(UpgradeFileTest, TwoComponentsGiveTheDocumentedLinesAndOffsets) {
  Bytes first = Payload(600, 1);
  Bytes second = Payload(400, 2);
  UpgradeFile reader(Write("ud1", Container({first, second})));
  bool ok = false;
  EXPECT_EQ(Parse(reader, ok),
            "Upgrade file size1000\n"
            "Read 128 bytes: Total 256\n"
            "Bytes to read 600\n"
            "Read 128 bytes: Total 984\n"
            "Bytes to read 400\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(reader.Valid());
  EXPECT_EQ(reader.ErrorMessage(), "");
  EXPECT_EQ(reader.Offsets(), (std::vector<uint32_t>{256, 984}));
  ASSERT_EQ(reader.InnerFiles().size(), 2u);
  EXPECT_EQ(reader.InnerFiles()[0]->FileSize(), 600u);
  EXPECT_EQ(reader.InnerFiles()[1]->FileSize(), 400u);

  EXPECT_EQ(Extract(reader, 1, Path("second"), ok), "Bytes to extract 400\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read(Path("second")), second);
  EXPECT_EQ(Extract(reader, 0, Path("first"), ok), "Bytes to extract 600\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read(Path("first")), first);
}

TEST_F(UpgradeFileTest, HeaderFieldsAreDecodedBigEndianAndTextsKeepTheirWidth) {
  UpgradeFile reader(Write("ud", Container({Payload(5, 0)})));
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);
  const auto& info = reader.Information();
  EXPECT_TRUE(info.parsed);
  EXPECT_EQ(info.number6, 0x1234u);
  EXPECT_EQ(info.text8, std::string("model\0x", 7) + std::string(25, '\0'));
  EXPECT_EQ(info.text40, "0123456789abcdef");
  EXPECT_EQ(info.text56, std::string("v1") + std::string(6, '\0'));
  EXPECT_EQ(info.number64, 0x01020304u);
  EXPECT_EQ(info.text68, "abcdefgh");
  EXPECT_EQ(info.text76, std::string("\0\0tail\0\0", 8));
  EXPECT_EQ(info.number84, 0xA0B0C0D0u);
  EXPECT_EQ(info.fileSize, 5u);
  EXPECT_EQ(info.HeaderSize(), 128u);

  const auto& inner = reader.InnerFiles().at(0)->information;
  EXPECT_EQ(inner.number4, 0xDEADBEEFu);
  EXPECT_EQ(inner.number8, 7u);
  EXPECT_EQ(inner.fileSize, 5u);
  EXPECT_EQ(inner.text16, std::string("kernel\0\0junk", 12) + std::string(20, '\0'));
}

TEST_F(UpgradeFileTest, AcceptedShapes) {
  const Bytes trailing = Payload(300, 9);
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    Bytes extra;  // bytes after the last component
  } cases[] = {
      {"fileSize 0, one empty component", {Bytes()}, {}},
      {"payload of one buffer", {Payload(1024, 3)}, {}},
      {"payload one byte over a buffer", {Payload(1025, 4)}, {}},
      {"empty component among others", {Payload(10, 5), Bytes(), Payload(2049, 6)}, {}},
      {"trailing bytes ignored", {Payload(10, 7)}, trailing},
      {"trailing garbage that looks like a header", {Payload(10, 7)}, Component(Payload(3, 8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Container(c.payloads);
    Append(file, c.extra);
    UpgradeFile reader(Write("ud", file));
    bool ok = false;
    std::string out = Parse(reader, ok);
    ASSERT_TRUE(ok) << reader.ErrorMessage();
    ASSERT_EQ(reader.InnerFiles().size(), c.payloads.size());
    uint32_t offset = 128;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      offset += 128;
      EXPECT_EQ(reader.Offsets()[i], offset);
      offset += static_cast<uint32_t>(c.payloads[i].size());
      std::string destination = Path("out" + std::to_string(i));
      bool extracted = false;
      Extract(reader, static_cast<uint32_t>(i), destination, extracted);
      EXPECT_TRUE(extracted) << reader.ErrorMessage();
      EXPECT_EQ(Read(destination), c.payloads[i]);
    }
    EXPECT_NE(out.find("Bytes to read " + std::to_string(c.payloads.back().size()) + "\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(UpgradeFileTest, MalformedContainersAreRejectedWithTheirText) {
  const Bytes good = Container({Payload(100, 1), Payload(50, 2)});
  const Bytes header150 = SealedFileHeader(150);
  Bytes wrongIdentity = FileHeader(150);
  wrongIdentity[3] = 0x00;
  SealFileHeader(wrongIdentity);
  Bytes badInnerIdentity = Component(Payload(100, 1));
  badInnerIdentity[0] = 0xF0;  // digest left matching the changed header

  struct Case {
    const char* name;
    Bytes file;
    const char* error;
    size_t components;  // verified before the failure
    const char* output;
  } cases[] = {
      {"empty file", {}, "Unable to read header bytes", 0, ""},
      {"file header cut short", Bytes(good.begin(), good.begin() + 127),
       "Unable to read header bytes", 0, ""},
      {"file header identity", Concat({wrongIdentity, Component(Payload(150, 1))}),
       "Unable to parse header", 0, ""},
      {"file header digest", Flipped(good, 120), "Unable to parse header", 0, ""},
      {"file header number field", Flipped(good, 88), "Unable to parse header", 0, ""},
      {"file header reserved, first byte", Flipped(good, 92), "Unable to parse header", 0, ""},
      {"file header reserved, last byte", Flipped(good, 111), "Unable to parse header", 0, ""},
      {"nothing after the file header", header150, "Unable to read inner file header", 0,
       "Upgrade file size150\nRead 0 bytes: Total 128\n"},
      {"component header cut short", Bytes(good.begin(), good.begin() + 128 + 50),
       "Unable to read inner file header", 0, "Upgrade file size150\nRead 50 bytes: Total 178\n"},
      {"component header identity", Concat({header150, badInnerIdentity}),
       "Unable to parse inner header", 0, "Upgrade file size150\nRead 128 bytes: Total 256\n"},
      {"file ends inside a payload", Bytes(good.begin(), good.end() - 1), "Unable to read bytes", 1,
       "Upgrade file size150\nRead 128 bytes: Total 256\nBytes to read 100\n"
       "Read 128 bytes: Total 484\nBytes to read 50\n"},
      {"component header number field", Flipped(good, 128 + 12), "Unable to read bytes", 0,
       nullptr},
      {"component reserved, first byte", Flipped(good, 128 + 48), "Header MD5 check failed", 0,
       nullptr},
      {"component reserved, last byte", Flipped(good, 128 + 111), "Header MD5 check failed", 0,
       nullptr},
      {"component text field", Flipped(good, 128 + 20), "Header MD5 check failed", 0, nullptr},
      {"component digest", Flipped(good, 128 + 127), "Header MD5 check failed", 0, nullptr},
      {"first payload byte", Flipped(good, 256), "Header MD5 check failed", 0, nullptr},
      {"second component's last payload byte", Flipped(good, good.size() - 1),
       "Header MD5 check failed", 1, nullptr},
      // Payloads that overshoot the announced total keep the walk going to the end of the file.
      {"overshoot, then end of file", Concat({SealedFileHeader(100), Component(Payload(200, 1))}),
       "Unable to read inner file header", 1,
       "Upgrade file size100\nRead 128 bytes: Total 256\nBytes to read 200\n"
       "Read 0 bytes: Total 456\n"},
      {"overshoot across components",
       Concat({SealedFileHeader(100), Component(Payload(60, 1)), Component(Payload(60, 2))}),
       "Unable to read inner file header", 2, nullptr},
      {"overshoot, then bytes that are no header",
       Concat({SealedFileHeader(100), Component(Payload(200, 1)), Payload(128, 3)}),
       "Unable to parse inner header", 1, nullptr},
      {"announced total never reached",
       Concat({SealedFileHeader(0xFFFFFFFF), Component(Payload(10, 1)), Component(Bytes())}),
       "Unable to read inner file header", 2, nullptr},
      {"payload size past 4 GiB in a small file",
       Concat({SealedFileHeader(5), ComponentHeader(0xFFFFFFFF, Bytes()), Payload(5, 1)}),
       "Unable to read bytes", 0,
       "Upgrade file size5\nRead 128 bytes: Total 256\nBytes to read 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeFile reader(Write("ud", c.file));
    bool ok = true;
    std::string out = Parse(reader, ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(reader.ErrorMessage(), c.error);
    EXPECT_EQ(reader.Offsets().size(), c.components);
    EXPECT_EQ(reader.InnerFiles().size(), c.components);
    if (c.output != nullptr) {
      EXPECT_EQ(out, c.output);
    }
  }
}

TEST_F(UpgradeFileTest, FileHeaderRecordTellsWhichTestFailed) {
  Bytes shortHeader = SealedFileHeader(0);
  orvel::upgradeFile::UpgradeFileInformation info;
  EXPECT_FALSE(info.ParseHeader(shortHeader.data(), 127));
  EXPECT_EQ(info.errorMessage, "Buffer is smaller than header size");

  Bytes badDigest = Flipped(SealedFileHeader(77), 112);
  EXPECT_FALSE(info.ParseHeader(badDigest.data(), 128));
  EXPECT_EQ(info.errorMessage, "Header MD5 check failed");
  EXPECT_EQ(info.fileSize, 77u);  // stored before the digest is compared
  EXPECT_FALSE(info.parsed);

  Bytes badIdentity = Flipped(SealedFileHeader(0), 5);
  EXPECT_FALSE(info.ParseHeader(badIdentity.data(), 128));
  EXPECT_EQ(info.errorMessage, "Header identity failed");

  Bytes component = ComponentHeader(0, Bytes());
  orvel::upgradeFile::InnerFileInformation inner;
  EXPECT_FALSE(inner.ParseHeader(component.data(), 100));
  EXPECT_EQ(inner.errorMessage, "Buffer is smaller than header size");
  Bytes badInner = Flipped(component, 2);
  EXPECT_FALSE(inner.ParseHeader(badInner.data(), 128));
  EXPECT_EQ(inner.errorMessage, "Internal file header identity failed");
  ASSERT_TRUE(inner.ParseHeader(component.data(), 128));
  uint8_t digest[16];
  std::memcpy(digest, component.data() + 112, 16);
  EXPECT_TRUE(inner.ValidateMD5Hash(digest, 16));
  EXPECT_FALSE(inner.ValidateMD5Hash(digest, 15));
  digest[15] ^= 1;
  EXPECT_FALSE(inner.ValidateMD5Hash(digest, 16));
}

TEST_F(UpgradeFileTest, FilesThatCannotBeReadOrNamed) {
  UpgradeFile unnamed;
  EXPECT_FALSE(unnamed.ParseFile());
  EXPECT_EQ(unnamed.ErrorMessage(), "No file specified");
  EXPECT_FALSE(unnamed.ParseFile(""));
  EXPECT_EQ(unnamed.ErrorMessage(), "No file specified");

  std::string missing = Path("missing");
  UpgradeFile reader(missing);
  EXPECT_FALSE(reader.ParseFile());
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open file " + missing + ErrorSuffix(ENOENT));

  // A directory opens but every read fails.
  UpgradeFile directory(dir_);
  bool ok = true;
  Parse(directory, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(directory.ErrorMessage(), "Unable to read header bytes");
}

// A fifo planted as the upgrade file must end the parse, never wait for a writer or for bytes:
// the run would otherwise hang with the watchdog fed for ever. A link to one is followed, as a
// link to a regular file is.
TEST_F(UpgradeFileTest, AFifoAsTheUpgradeFileNeverBlocks) {
  const std::string fifo = Path("ud-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = Path("ud-link");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    UpgradeFile noWriter(path);
    bool ok = true;
    EXPECT_EQ(Parse(noWriter, ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(noWriter.ErrorMessage(), "Unable to read header bytes");

    // A writer that keeps the fifo open and sends nothing.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    UpgradeFile silent(path);
    ok = true;
    EXPECT_EQ(Parse(silent, ok), "");
    close(writer);
    EXPECT_FALSE(ok);
    EXPECT_EQ(silent.ErrorMessage(), "Unable to read header bytes");
  }
  // The same link to a regular container still parses.
  const std::string container = Write("ud-real", Container({Payload(10, 1)}));
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(container.c_str(), link.c_str()), 0);
  UpgradeFile linked(link);
  bool ok = false;
  Parse(linked, ok);
  EXPECT_TRUE(ok);
}

TEST_F(UpgradeFileTest, AnArgumentReplacesThePathAndEachParseStartsAfresh) {
  std::string good = Write("good", Container({Payload(10, 1), Payload(20, 2)}));
  std::string bad = Write("bad", Flipped(Container({Payload(10, 1)}), 256));
  UpgradeFile reader(bad);
  bool ok = false;
  {
    orvel::testing::CapturedStdout capture;
    ok = reader.ParseFile(good);
  }
  ASSERT_TRUE(ok);
  ASSERT_EQ(reader.Offsets().size(), 2u);
  {
    orvel::testing::CapturedStdout capture;
    ok = reader.ParseFile(bad);
  }
  EXPECT_FALSE(ok);
  EXPECT_FALSE(reader.Valid());
  EXPECT_TRUE(reader.Offsets().empty());
  EXPECT_TRUE(reader.InnerFiles().empty());
  {
    orvel::testing::CapturedStdout capture;
    ok = reader.ParseFile(good);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(reader.Offsets().size(), 2u);
  // The last argument is also the file that extraction reads.
  std::remove(bad.c_str());
  Extract(reader, 1, Path("out"), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read(Path("out")), Payload(20, 2));
}

TEST_F(UpgradeFileTest, IndexMustNameAVerifiedComponent) {
  UpgradeFile fresh(Write("ud", Container({Payload(10, 1)})));
  for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(fresh.ExtractFile(index, Path("out")));
    EXPECT_EQ(fresh.ErrorMessage(), "Invalid offset");
  }
  EXPECT_FALSE(std::filesystem::exists(Path("out")));

  // The third component is damaged: the two before it stay usable.
  Bytes file = Container({Payload(10, 1), Payload(2000, 2), Payload(30, 3)});
  UpgradeFile reader(Write("ud2", Flipped(file, file.size() - 1)));
  bool ok = true;
  Parse(reader, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  ASSERT_EQ(reader.Offsets().size(), 2u);
  Extract(reader, 1, Path("second"), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read(Path("second")), Payload(2000, 2));
  // A later success leaves the last failure text in place.
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  Extract(reader, 2, Path("third"), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
  EXPECT_FALSE(std::filesystem::exists(Path("third")));
}

TEST_F(UpgradeFileTest, ExtractionTruncatesAndCreatesWithExecutableMode) {
  Bytes payload = Payload(1500, 4);
  UpgradeFile reader(Write("ud", Container({Payload(3, 1), payload})));
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);

  std::string existing = Write("existing", Payload(5000, 9));
  chmod(existing.c_str(), 0600);
  Extract(reader, 1, existing, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read(existing), payload);

  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    std::string destination = Path("new" + std::to_string(mask));
    mode_t previous = umask(mask);
    Extract(reader, 1, destination, ok);
    umask(previous);
    EXPECT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    EXPECT_EQ(Read(destination), payload);
  }
}

// A copy made after the parse, by another program, is held against the verified digest; its
// bytes are read from where the descriptor stands, the container itself long gone.
TEST_F(UpgradeFileTest, ACopyHoldsTheComponentOnlyWithEveryVerifiedByte) {
  const Bytes payload = Payload(2500, 6);  // three reads of the reader's buffer
  const std::string container = Write("ud", Container({Bytes(), payload, Payload(3, 1)}));
  UpgradeFile reader(container);
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(unlink(container.c_str()), 0);

  Bytes longer = payload;
  longer.push_back(0);
  const struct {
    const char* what;
    uint32_t index;
    Bytes bytes;
    bool holds;
    uint64_t length;
  } cases[] = {
      {"the payload", 1, payload, true, 2500},
      {"an empty payload", 0, Bytes(), true, 0},
      {"cut short, as by a full filesystem", 1, Bytes(payload.begin(), payload.end() - 1024), false,
       1476},
      {"empty", 1, Bytes(), false, 0},
      {"one byte more", 1, longer, false, 2501},
      {"one bit changed", 1, Flipped(payload, 2048), false, 2500},
      {"another component's bytes", 2, payload, false, 1024},
      {"no such component", 3, payload, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = Write("copy", c.bytes);
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t length = 99;
    errno = EINVAL;
    EXPECT_EQ(reader.HoldsComponent(c.index, fd, length), c.holds);
    EXPECT_EQ(length, c.length);
    if (!c.holds) {
      EXPECT_EQ(errno, 0) << "a mismatch is no failed read";
    }
    close(fd);
  }

  // A read that fails says so through errno.
  const int directory = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  uint64_t length = 0;
  EXPECT_FALSE(reader.HoldsComponent(1, directory, length));
  EXPECT_EQ(errno, EISDIR);
  close(directory);
}

TEST_F(UpgradeFileTest, ExtractionFailures) {
  Bytes file = Container({Payload(10, 1), Payload(3000, 2)});
  std::string path = Write("ud", file);
  UpgradeFile reader(path);
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);

  std::string destination = Path("no-such-dir/out");
  Extract(reader, 0, destination, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open extraction file " + destination + ErrorSuffix(ENOENT));

  // A write that fails part of the way: the file size limit lets 1000 of the 3000 bytes through.
  {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string limited = Path("limited");
    std::string out = Extract(reader, 1, limited, ok);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reader.ErrorMessage(),
              "Couldn't write extraction file " + limited + ErrorSuffix(EFBIG));
    EXPECT_EQ(out, "Bytes to extract 3000\n");
    // The 1000 bytes that were written, unverified, do not stay.
    EXPECT_FALSE(std::filesystem::exists(limited));
  }

  // The file shrank after the parse: the payload ends early.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(file.size() - 1000)), 0);
  Extract(reader, 1, Path("short"), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  // The part copied before the end is removed: no unverified component stays behind.
  EXPECT_FALSE(std::filesystem::exists(Path("short")));
  ASSERT_EQ(truncate(path.c_str(), 300), 0);
  Extract(reader, 1, Path("none"), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_FALSE(std::filesystem::exists(Path("none")));

  // A fifo renamed into its place, with no writer: the open does not wait for one, and the fifo
  // is not the file that was verified. (Made while the file still exists, so that it cannot get
  // the file's inode number again.)
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(rename(Path("fifo").c_str(), path.c_str()), 0);
  Extract(reader, 0, Path("out"), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Upgrade file " + path + " is not the file that was verified");
  EXPECT_FALSE(std::filesystem::exists(Path("out")));

  ASSERT_EQ(unlink(path.c_str()), 0);
  Extract(reader, 0, Path("out"), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Couldn't open upgrade file " + path + ErrorSuffix(ENOENT));
}

// Whatever can write the upgrade file's directory can change the file between the parse and an
// extraction. Only the bytes that were verified may reach a destination: a component is copied
// only from the file that was parsed and only when its digest, computed again over the header
// bytes and the payload as they are copied, is the one verified.
TEST_F(UpgradeFileTest, AComponentThatChangedAfterTheParseIsNeverKept) {
  const Bytes payloads[] = {Payload(10, 1), Payload(2500, 2), Payload(30, 3)};
  const Bytes sound = Container({payloads[0], payloads[1], payloads[2]});
  const size_t second = 128 + 128 + 10;  // component 1's header
  const size_t third = second + 128 + 2500;
  Bytes trailing = sound;
  trailing.push_back(0x42);

  struct Case {
    const char* name;
    Bytes verified;
    size_t at;  // the byte flipped in place after the parse
    bool kept;
  };
  const Case cases[] = {
      {"first payload byte", sound, second + 128, false},
      {"last payload byte", sound, third - 1, false},
      {"a payload byte past the first piece", sound, second + 128 + 1500, false},
      {"the size field of its header", sound, second + 12, false},
      {"the reserved bytes of its header", sound, second + 111, false},
      // The stored digest is not what the copy is compared with: the verified one is.
      {"the stored digest", sound, second + 112, true},
      {"another component", sound, third + 128, true},
      {"a byte after the last component", trailing, trailing.size() - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("ud", c.verified);
    UpgradeFile reader(path);
    bool ok = false;
    Parse(reader, ok);
    ASSERT_TRUE(ok);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t changed = static_cast<uint8_t>(c.verified[c.at] ^ 0x80);
    ASSERT_EQ(pwrite(fd, &changed, 1, static_cast<off_t>(c.at)), 1);
    close(fd);

    const std::string destination = Write("leftover", Payload(4000, 5));
    EXPECT_EQ(Extract(reader, 1, destination, ok), "Bytes to extract 2500\n");
    EXPECT_EQ(ok, c.kept);
    if (c.kept) {
      EXPECT_EQ(Read(destination), payloads[1]);
    } else {
      EXPECT_EQ(reader.ErrorMessage(), "Component 1 changed since it was verified");
      EXPECT_FALSE(std::filesystem::exists(destination));
    }
  }

  // Another container, sound in itself and of the same layout, renamed onto the verified name:
  // not one byte of it is copied, even where its components are the same.
  const std::string path = Write("ud", sound);
  UpgradeFile reader(path);
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);
  Write("other", Container({payloads[0], payloads[1], Payload(30, 9)}));
  ASSERT_EQ(rename(Path("other").c_str(), path.c_str()), 0);
  for (uint32_t index : {0u, 1u, 2u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Extract(reader, index, Path("out"), ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(reader.ErrorMessage(), "Upgrade file " + path + " is not the file that was verified");
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
  }
}

// Anyone may place a link, a fifo, a directory or a hard link at a name in /tmp before the run.
// The reader never writes into it: it removes the name as itself (a link, never what it names;
// a directory with all it holds) and creates the destination anew, a file of its own
// (O_CREAT|O_EXCL). Nothing a planted name pointed at changes, and the planted name blocks no run.
TEST_F(UpgradeFileTest, PlantedExtractionTargetsAreRemovedAndTheFileCreatedAnew) {
  Bytes payload = Payload(3000, 7);
  UpgradeFile reader(Write("ud", Container({payload})));
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);

  const Bytes victimBytes = Payload(500, 9);
  const std::string victim = Write("victim", victimBytes);
  const std::string victimDirectory = Path("victim-directory");
  ASSERT_EQ(mkdir(victimDirectory.c_str(), 0755), 0);
  const std::string victimInside = Write("victim-directory/file", victimBytes);
  const std::string symbolic = Path("symbolic");
  ASSERT_EQ(symlink(victim.c_str(), symbolic.c_str()), 0);
  const std::string toDirectory = Path("to-directory");
  ASSERT_EQ(symlink(victimDirectory.c_str(), toDirectory.c_str()), 0);
  const std::string dangling = Path("dangling");
  const std::string wouldBeCreated = Path("created-through-the-link");
  ASSERT_EQ(symlink(wouldBeCreated.c_str(), dangling.c_str()), 0);
  const std::string hard = Path("hard");
  ASSERT_EQ(link(victim.c_str(), hard.c_str()), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string readFifo = Path("fifo-with-reader");
  ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
  const int readerEnd = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readerEnd, 0);
  const std::string directory = Path("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  Write("directory/inside", Payload(10, 1));
  ASSERT_EQ(mkdir(Path("directory/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(victimDirectory.c_str(), Path("directory/sub/link").c_str()), 0);
  const std::string leftover = Write("leftover", Payload(5000, 3));

  for (const std::string& destination :
       {symbolic, toDirectory, dangling, hard, fifo, readFifo, directory, leftover}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(Extract(reader, 0, destination, ok), "Bytes to extract 3000\n");
    EXPECT_TRUE(ok) << reader.ErrorMessage();
    struct stat st;
    ASSERT_EQ(lstat(destination.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Read(destination), payload);
  }
  char byte = 0;
  EXPECT_EQ(read(readerEnd, &byte, 1), 0);  // the reader's fifo got nothing and has no writer
  close(readerEnd);
  EXPECT_EQ(Read(victim), victimBytes);
  EXPECT_EQ(Read(victimInside), victimBytes);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the hard link went as a name
  EXPECT_NE(lstat(wouldBeCreated.c_str(), &st), 0);
  // A destination that can name no file at all is still refused with its reason.
  EXPECT_EQ(Extract(reader, 0, Path("no-such-dir/out"), ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open extraction file " + Path("no-such-dir/out") + ErrorSuffix(ENOENT));
}

// Another process planting a link at the name again and again while the reader removes and
// creates: whatever the order of events, the reader writes only a file it created itself, or
// ends with the clear text after its bounded retries; the link's target never changes.
TEST_F(UpgradeFileTest, ANameReplantedDuringTheExtractionNeverLeadsElsewhere) {
  Bytes payload = Payload(3000, 7);
  UpgradeFile reader(Write("ud", Container({payload})));
  bool ok = false;
  Parse(reader, ok);
  ASSERT_TRUE(ok);
  const Bytes victimBytes = Payload(500, 9);
  const std::string victim = Write("victim", victimBytes);
  const std::string destination = Path("fs-validator");

  std::atomic<bool> stop(false);
  std::thread planter([&]() {
    while (!stop.load()) {
      symlink(victim.c_str(), destination.c_str());
    }
  });
  unsigned created = 0;
  unsigned refused = 0;
  for (int round = 0; round < 200; ++round) {
    Extract(reader, 0, destination, ok);
    if (ok) {
      ++created;
    } else {
      ++refused;
      EXPECT_EQ(reader.ErrorMessage(),
                "Couldn't create extraction file " + destination + ErrorSuffix(EEXIST));
    }
  }
  stop.store(true);
  planter.join();
  EXPECT_EQ(created + refused, 200u);
  EXPECT_EQ(Read(victim), victimBytes);
}

// A payload that reaches past 4 GiB would make the 32-bit running total and offset wrap, so a
// later component's offset would point back at bytes that no digest covered. The reader refuses
// it before reading the payload. The file is sparse: nothing of it is ever read.
TEST_F(UpgradeFileTest, PayloadPastFourGibibytesIsRefused) {
  Bytes file = Concat({SealedFileHeader(256), ComponentHeader(0xFFFFFF00u, Bytes())});
  std::string path = Write("ud", file);
  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 32 | 4096), 0);
  UpgradeFile reader(path);
  bool ok = true;
  std::string out = Parse(reader, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read bytes");
  EXPECT_TRUE(reader.Offsets().empty());
  EXPECT_EQ(out, "Upgrade file size256\nRead 128 bytes: Total 256\nBytes to read 4294967040\n");
}

// A container of empty components takes 128 bytes per component on disk and a record of memory
// per component it verified: the reader refuses more than kMaxComponents, whatever their sizes.
TEST_F(UpgradeFileTest, NoMoreComponentsThanTheLimitAreRecorded) {
  const uint32_t limit = UpgradeFile::kMaxComponents;
  EXPECT_EQ(limit, 64u);
  for (uint32_t count : {limit, limit + 1, 4 * limit}) {
    SCOPED_TRACE(count);
    // The reader stops once the payloads add up to the header's total: the one that is not
    // empty comes last, so that every component is read.
    std::vector<Bytes> payloads(count);
    payloads[count - 1] = Payload(100, 2);
    UpgradeFile reader(Write("ud", Container(payloads)));
    bool ok = false;
    std::string out = Parse(reader, ok);
    if (count <= limit) {
      EXPECT_TRUE(ok) << reader.ErrorMessage();
      EXPECT_EQ(reader.Offsets().size(), count);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(reader.ErrorMessage(), "More internal files than the 64 a container may hold");
      EXPECT_EQ(reader.Offsets().size(), limit);
      EXPECT_EQ(reader.InnerFiles().size(), limit);
      // The 65th header is never read.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 2 * limit);
    }
  }
}

}  // namespace
