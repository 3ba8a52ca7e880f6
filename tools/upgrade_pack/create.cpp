// upgrade-pack create: writes a container of the given components. Sizes are checked against the
// format's 32-bit fields before a byte is written; each payload is streamed once, through the
// product's MD5, into a temporary file beside the output, and that file is renamed over the output
// only when complete, so the output appears whole or not at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/md5/md5.h"
#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/commands.h"
#include "tools/upgrade_pack/device.h"
#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/input_file.h"
#include "tools/upgrade_pack/manifest.h"
#include "tools/upgrade_pack/progress.h"

namespace orvel {
namespace pack {
namespace {

const char kCommand[] = "create";

const char kHelp[] =
    "usage: upgrade-pack create [HEADER-OPTION...] OUT [[COMPONENT-OPTION...] COMPONENT]...\n"
    "       upgrade-pack create [HEADER-OPTION...] OUT [COMPONENT0 [COMPONENT1]]\n"
    "                   --validator FILE --kernel FILE --fsdb FILE\n"
    "       upgrade-pack create --manifest RECIPE.json OUT\n"
    "\n"
    "Writes the container OUT of the COMPONENT files, numbered from 0 in the order given.\n"
    "The device extracts component 2 (validator), 3 (kernel image) and 4 (filesystem\n"
    "database). OUT is replaced whole or left as it was, and keeps its mode; a symbolic link\n"
    "is kept and the file it leads to replaced (a link to no file is refused). An existing\n"
    "OUT must be a container that the device's reader accepts (or, with --force, any regular\n"
    "file), and never one of the COMPONENTs.\n"
    "\n"
    "file header options (anywhere on the line; unset fields are 0 or all NUL):\n"
    "  --number6 N     16-bit number at byte 6\n"
    "  --text8 TEXT    text at byte 8, at most 32 bytes, NUL-padded\n"
    "  --text40 TEXT   text at byte 40, at most 16 bytes\n"
    "  --text56 TEXT   text at byte 56, at most 8 bytes\n"
    "  --number64 N    32-bit number at byte 64\n"
    "  --text68 TEXT   text at byte 68, at most 8 bytes\n"
    "  --text76 TEXT   text at byte 76, at most 8 bytes\n"
    "  --number84 N    32-bit number at byte 84\n"
    "\n"
    "component options (apply to the next COMPONENT only):\n"
    "  --number4 N     32-bit number at byte 4 of its component header\n"
    "  --number8 N     32-bit number at byte 8\n"
    "  --text16 TEXT   text at byte 16, at most 32 bytes, NUL-padded\n"
    "\n"
    "role options (component options before one apply to it):\n"
    "  --validator FILE  component 2, which the device runs to check the others\n"
    "  --kernel FILE     component 3, the kernel image\n"
    "  --fsdb FILE       component 4, the filesystem database\n"
    "  With them, COMPONENTs are components 0 and 1, empty where not given.\n"
    "\n"
    "other options:\n"
    "  --manifest RECIPE.json  the header fields and components from a JSON file (see\n"
    "                  upgrade-pack(1)); relative paths are taken from its directory\n"
    "  --force         replace an OUT that is not a container\n"
    "\n"
    "N is decimal or 0x-hexadecimal. Options take their value as '--name VALUE' or\n"
    "'--name=VALUE'; after '--' every argument is a COMPONENT.\n"
    "\n"
    "example:\n"
    "  upgrade-pack create --text8 'release 4.2' ud-4.2.bin \\\n"
    "      boot.bin config.bin --text16 validator fs-validator \\\n"
    "      --number4 7 kernel_image filesystem.db\n"
    "\n"
    "Refused with status 2: a component or total that does not fit the format's 32-bit sizes,\n"
    "a text longer than its field, a number too large for its field, an unreadable component.\n"
    "Warned about: what 'verify --strict' refuses (see 'upgrade-pack verify --help').\n"
    "The same inputs always give the same bytes. On a terminal, a progress line on stderr.\n";

const size_t kCopyBufferSize = 64 * 1024;

struct Component {
  std::string path;  // empty for an empty component, which has nothing to open
  FieldValues fields;
  std::unique_ptr<posix::UniqueFd> fd;
  uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

void PutBigEndian(uint8_t* out, uint32_t width, uint64_t value) {
  for (uint32_t i = 0; i < width; ++i) {
    out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void PutFields(uint8_t* header, const Field* begin, const Field* end, const FieldValues& values) {
  for (const Field* field = begin; field != end; ++field) {
    auto found = values.find(field->name);
    if (found == values.end()) {
      continue;
    }
    if (field->kind == FieldKind::kText) {
      std::memcpy(header + field->offset, found->second.data(), found->second.size());
    } else {
      uint64_t number = 0;
      ParseUnsigned(found->second, 0xFFFFFFFFu, number);  // checked when the option was read
      PutBigEndian(header + field->offset, field->width, number);
    }
  }
}

std::string SystemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The temporary output, removed unless kept; also removed when the run is interrupted.
char g_tempPath[4096];

void RemoveTempOnSignal(int signal) {
  if (g_tempPath[0] != '\0') {
    ::unlink(g_tempPath);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class TempOutput {
 public:
  ~TempOutput() { Discard(); }

  bool Create(const std::string& out, std::string& message) {
    std::string name = out + ".tmp.XXXXXX";
    if (name.size() >= sizeof g_tempPath) {
      message = "output path too long: " + out;
      return false;
    }
    std::memcpy(g_tempPath, name.c_str(), name.size() + 1);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::signal(signal, RemoveTempOnSignal);
    }
    fd_ = ::mkstemp(g_tempPath);
    if (fd_ < 0) {
      int error = errno;
      g_tempPath[0] = '\0';
      message = SystemError("cannot create a temporary file beside " + out, error);
      return false;
    }
    return true;
  }

  int Fd() const { return fd_; }
  const char* Path() const { return g_tempPath; }

  // Gives the file mode, flushes and closes it, and renames it to out.
  bool Keep(const std::string& out, mode_t mode, std::string& message) {
    if (::fchmod(fd_, mode) != 0) {
      message = SystemError(std::string("fchmod ") + Path(), errno);
      return false;
    }
    if (posix::RetryOnEintr([&]() { return ::fsync(fd_); }) != 0) {
      message = SystemError(std::string("fsync ") + Path(), errno);
      return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      message = SystemError(std::string("close ") + Path(), errno);
      return false;
    }
    if (::rename(Path(), out.c_str()) != 0) {
      message = SystemError("cannot rename " + std::string(Path()) + " to " + out, errno);
      return false;
    }
    g_tempPath[0] = '\0';
    return true;
  }

  void Discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (g_tempPath[0] != '\0') {
      ::unlink(g_tempPath);
      g_tempPath[0] = '\0';
    }
  }

 private:
  int fd_ = -1;
};

bool WriteAt(int fd, const uint8_t* data, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t put = posix::RetryOnEintr([&]() {
      return ::pwrite(fd, data + done, count - done, offset + static_cast<off_t>(done));
    });
    if (put <= 0) {
      if (put == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// Where the container goes: OUT, or the file that OUT, a symbolic link, leads to. The link is
// kept and written through, as a redirection would: it names the file the user means (a
// "latest" link to a release), and replacing it by a file would cut it from its target.
struct Target {
  std::string path;
  mode_t mode = 0;  // that of the file replaced, or what a plain creation gives
};

// Follows OUT when it is a symbolic link (a chain of them, relative ones from their own
// directory) to the file it names, which must exist: a link to nothing is refused, since the
// file it would create is one nobody named on the command line.
bool ResolveOut(const std::string& out, std::string& path, std::string& message) {
  struct stat status;
  if (::lstat(out.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    path = out;
    return true;
  }
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(out.c_str(), nullptr), std::free);
  if (!resolved) {
    message = SystemError("OUT '" + out + "' is a symbolic link that leads to no file", errno);
    return false;
  }
  path = resolved.get();
  return true;
}

// What may stand at OUT before it is replaced: nothing, or a container that the device's reader
// accepts (a few identity bytes make no container), or with force any regular file, but never
// one of the components, which the rename would take away from its own name. Sets target.
bool CheckReplaceable(const std::string& out, const std::vector<Component>& components, bool force,
                      Target& target, std::string& message) {
  if (!ResolveOut(out, target.path, message)) {
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  target.mode = 0666 & ~mask;
  struct stat status;
  if (::stat(target.path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    message = SystemError("cannot stat OUT '" + out + "'", errno);
    return false;
  }
  for (size_t i = 0; i < components.size(); ++i) {
    if (!components[i].path.empty() && components[i].device == status.st_dev &&
        components[i].inode == status.st_ino) {
      message = "OUT '" + out + "' is component " + std::to_string(i) + " itself";
      return false;
    }
  }
  if (!S_ISREG(status.st_mode)) {
    message = "OUT '" + out + "' is not a regular file";
    return false;
  }
  // Whoever made it 600 meant it to stay private.
  target.mode = status.st_mode & 07777;
  if (force) {
    return true;
  }
  std::string reason;
  if (!DeviceAccepts(target.path, reason)) {
    // The reader's reason, as verify gives it: a damaged container is no container either.
    message = "OUT '" + out + "' exists and is not a container; --force replaces it. " + reason;
    return false;
  }
  return true;
}

// Opens every component and checks its size and the totals against the format.
bool OpenComponents(std::vector<Component>& components, std::string& message) {
  uint64_t payloadTotal = 0;
  uint64_t fileTotal = kHeaderSize;
  for (size_t i = 0; i < components.size(); ++i) {
    Component& component = components[i];
    if (component.path.empty()) {
      continue;
    }
    std::string label = "component " + std::to_string(i) + " '" + component.path + "'";
    struct stat status;
    int fd = OpenRegularInput(component.path, label, status, message);
    if (fd < 0) {
      return false;
    }
    component.fd.reset(new posix::UniqueFd(fd));
    component.size = static_cast<uint64_t>(status.st_size);
    component.device = status.st_dev;
    component.inode = status.st_ino;
    if (component.size > kMaxFormatSize) {
      message = label + " is " + std::to_string(component.size) +
                " bytes; a component holds at most " + std::to_string(kMaxFormatSize);
      return false;
    }
    payloadTotal += component.size;
    fileTotal += kHeaderSize + component.size;
  }
  if (payloadTotal > kMaxFormatSize) {
    message = "the components total " + std::to_string(payloadTotal) +
              " bytes; the file header's 32-bit total holds at most " +
              std::to_string(kMaxFormatSize);
    return false;
  }
  if (fileTotal > kMaxFormatSize) {
    message = "the container would be " + std::to_string(fileTotal) +
              " bytes; the device's reader addresses at most " + std::to_string(kMaxFormatSize);
    return false;
  }
  return true;
}

// Writes one component: its header with the digest left open, the payload fed through MD5 on its
// way, then the digest into the header.
bool WriteComponent(Component& component, size_t index, int out, off_t headerOffset,
                    std::vector<uint8_t>& buffer, Progress& progress, std::string& message) {
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kComponentIdentity, sizeof kComponentIdentity);
  PutBigEndian(header + format::kComponentPayloadSize.offset, format::kComponentPayloadSize.width,
               component.size);
  PutFields(header, std::begin(kComponentFields), std::end(kComponentFields), component.fields);
  md5_state state;
  md5_init(&state);
  md5_append(&state, header, kDigestOffset);
  if (!posix::WriteAll(out, header, sizeof header)) {
    message = SystemError("cannot write the output", errno);
    return false;
  }
  std::string label = "component " + std::to_string(index) + " '" + component.path + "'";
  uint64_t done = 0;
  while (component.fd) {
    ssize_t got = posix::ReadFull(component.fd->Get(), buffer.data(), buffer.size());
    if (got < 0) {
      message = SystemError("cannot read " + label, errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    md5_append(&state, buffer.data(), static_cast<int32_t>(got));
    if (!posix::WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
      message = SystemError("cannot write the output", errno);
      return false;
    }
    done += static_cast<uint64_t>(got);
    progress.Add(static_cast<uint64_t>(got));
    if (done > component.size) {
      break;
    }
  }
  if (done != component.size) {
    message = label + " changed size while being read";
    return false;
  }
  uint8_t digest[kDigestSize];
  md5_finish(&state, digest);
  if (!WriteAt(out, digest, sizeof digest, headerOffset + kDigestOffset)) {
    message = SystemError("cannot write the output", errno);
    return false;
  }
  return true;
}

bool WriteContainer(const std::string& outPath, const Target& target,
                    const FieldValues& headerFields, std::vector<Component>& components,
                    std::string& message) {
  uint64_t payloadTotal = 0;
  for (const Component& component : components) {
    payloadTotal += component.size;
  }
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kFileIdentity, sizeof kFileIdentity);
  PutFields(header, std::begin(kFileHeaderFields), std::end(kFileHeaderFields), headerFields);
  PutBigEndian(header + format::kFileTotal.offset, format::kFileTotal.width, payloadTotal);
  md5_state state;
  md5_init(&state);
  md5_append(&state, header, kDigestOffset);
  md5_finish(&state, header + kDigestOffset);

  TempOutput temp;
  if (!temp.Create(target.path, message)) {
    return false;
  }
  if (!posix::WriteAll(temp.Fd(), header, sizeof header)) {
    message = SystemError("cannot write the output", errno);
    return false;
  }
  std::vector<uint8_t> buffer(kCopyBufferSize);
  Progress progress("create " + outPath, payloadTotal);
  off_t offset = kHeaderSize;
  for (size_t i = 0; i < components.size(); ++i) {
    if (!WriteComponent(components[i], i, temp.Fd(), offset, buffer, progress, message)) {
      return false;
    }
    offset += static_cast<off_t>(kHeaderSize + components[i].size);
  }
  return temp.Keep(target.path, target.mode, message);
}

// The role options: the components the device extracts, by what they are to it.
struct Role {
  const char* option;
  size_t index;
};
const Role kRoles[] = {{"validator", 2}, {"kernel", 3}, {"fsdb", 4}};
const size_t kRoleFreeComponents = 2;  // 0 and 1, given as COMPONENTs or left empty

// What the command line says, before it becomes a recipe.
struct CreateLine {
  std::string outPath;
  bool haveOut = false;
  bool force = false;
  std::string manifest;
  Recipe recipe;  // header fields, and the COMPONENTs in the order given
  ComponentSpec roles[3];
  bool haveRole[3] = {false, false, false};
};

// Returns -1 when the line was taken, else the exit status to end with.
int ParseCreateLine(const Args& args, CreateLine& line) {
  FieldValues pending;
  bool onlyPaths = false;
  bool anyField = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool isOption = !onlyPaths && arg.size() > 1 && arg[0] == '-';
    if (isOption && IsHelp(arg)) {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (isOption && arg == "--") {
      onlyPaths = true;
      continue;
    }
    if (isOption && arg == "--force") {
      line.force = true;
      continue;
    }
    if (!isOption) {
      if (!line.haveOut) {
        line.outPath = arg;
        line.haveOut = true;
        continue;
      }
      line.recipe.components.emplace_back();
      line.recipe.components.back().path = arg;
      line.recipe.components.back().fields.swap(pending);
      continue;
    }
    if (arg.compare(0, 2, "--") != 0) {
      return UsageError(kCommand, "unknown option " + arg);
    }
    std::string name, value;
    bool haveValue = TakeOptionValue(args, i, name, value);
    if (name == "manifest") {
      if (!haveValue || value.empty()) {
        return UsageError(kCommand, "--manifest needs a FILE");
      }
      if (!line.manifest.empty()) {
        return UsageError(kCommand, "--manifest given twice");
      }
      line.manifest = value;
      continue;
    }
    const Role* role = nullptr;
    for (const Role& candidate : kRoles) {
      if (name == candidate.option) {
        role = &candidate;
      }
    }
    if (role != nullptr) {
      size_t slot = static_cast<size_t>(role - kRoles);
      if (!haveValue || value.empty()) {
        return UsageError(kCommand, "--" + name + " needs a FILE");
      }
      if (line.haveRole[slot]) {
        return UsageError(kCommand, "--" + name + " given twice");
      }
      line.haveRole[slot] = true;
      line.roles[slot].path = value;
      line.roles[slot].fields.swap(pending);
      continue;
    }
    const Field* field =
        FindField(std::begin(kFileHeaderFields), std::end(kFileHeaderFields), name);
    FieldValues* target = &line.recipe.header;
    if (field == nullptr) {
      field = FindField(std::begin(kComponentFields), std::end(kComponentFields), name);
      target = &pending;
    }
    if (field == nullptr) {
      return UsageError(kCommand, "unknown option --" + name);
    }
    if (!haveValue) {
      return UsageError(kCommand, "--" + name + " needs a value");
    }
    std::string message;
    if (!CheckFieldValue(*field, value, "--" + name, message)) {
      Error(kCommand, message);
      return kExitUsage;
    }
    if (!target->emplace(name, value).second) {
      return UsageError(kCommand,
                        "--" + name + " given twice for the same " +
                            (target == &line.recipe.header ? "file header" : "component"));
    }
    anyField = true;
  }
  if (!line.haveOut) {
    return UsageError(kCommand, "missing OUT");
  }
  if (!pending.empty()) {
    return UsageError(kCommand, "--" + pending.begin()->first + " is not followed by a component");
  }
  const bool anyRole = line.haveRole[0] || line.haveRole[1] || line.haveRole[2];
  if (!line.manifest.empty()) {
    if (anyField || anyRole || !line.recipe.components.empty()) {
      return UsageError(kCommand,
                        "--manifest takes the header fields and the components from its FILE; "
                        "give no others on the command line");
    }
    return -1;
  }
  if (anyRole) {
    for (size_t slot = 0; slot < 3; ++slot) {
      if (!line.haveRole[slot]) {
        return UsageError(kCommand, std::string("--") + kRoles[slot].option +
                                        " missing: the device extracts all three of --validator, "
                                        "--kernel and --fsdb");
      }
    }
    if (line.recipe.components.size() > kRoleFreeComponents) {
      return UsageError(kCommand,
                        "with --validator, --kernel and --fsdb, COMPONENTs are components 0 "
                        "and 1 only; " +
                            std::to_string(line.recipe.components.size()) + " given");
    }
    line.recipe.components.resize(kRoleFreeComponents);  // those not given are empty
    for (const ComponentSpec& spec : line.roles) {
      line.recipe.components.push_back(spec);
    }
  }
  if (line.recipe.components.empty()) {
    return UsageError(kCommand, "no COMPONENT given; a container holds at least one");
  }
  return -1;
}

}  // namespace

int RunCreate(const Args& args) {
  CreateLine line;
  int status = ParseCreateLine(args, line);
  if (status >= 0) {
    return status;
  }
  std::string message;
  if (!line.manifest.empty() && !ReadManifest(line.manifest, line.recipe, message)) {
    Error(kCommand, message);
    return kExitUsage;
  }
  std::vector<Component> components(line.recipe.components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    components[i].path = line.recipe.components[i].path;
    components[i].fields = line.recipe.components[i].fields;
  }
  Target target;
  if (!OpenComponents(components, message) ||
      !CheckReplaceable(line.outPath, components, line.force, target, message)) {
    Error(kCommand, message);
    return kExitUsage;
  }
  std::vector<uint64_t> sizes;
  for (const Component& component : components) {
    sizes.push_back(component.size);
  }
  const size_t given = sizes.size();
  sizes.resize(ReachableComponents(sizes));
  std::string validatorStart;
  if (sizes.size() > kFirstStagedComponent) {
    const Component& validator = components[kFirstStagedComponent];
    if (validator.fd) {
      validatorStart = ReadProgramProbe(validator.fd->Get(), 0, validator.size);
    }
  }
  if (given > sizes.size()) {
    // Empty ones by the stopping rule: the rest add nothing to the total.
    Note(UnreadComponentsNote(sizes.size(), given - sizes.size(), 0));
  }
  for (const std::string& warning : ContainerWarnings(sizes, validatorStart)) {
    Warning(warning);
  }
  if (!WriteContainer(line.outPath, target, line.recipe.header, components, message)) {
    Error(kCommand, message + "; " + line.outPath + " left as it was");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace pack
}  // namespace orvel
