// Opening what the tool reads: FILE, COMPONENTs, a manifest.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_INPUT_FILE_H
#define ORVEL_TOOLS_UPGRADE_PACK_INPUT_FILE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace orvel {
namespace pack {

// Opens path to read, without blocking, and keeps it only when it is a regular file: a fifo given
// as an input would otherwise wait for a writer for ever. Returns the descriptor with status
// filled, or -1 with message "cannot open WHAT: ...", "cannot stat WHAT: ..." or "WHAT is not a
// regular file".
int OpenRegularInput(const std::string& path, const std::string& what, struct stat& status,
                     std::string& message);

// The size of the regular file at path, for a progress line; 0 when it cannot be told.
uint64_t RegularFileBytes(const std::string& path);

}  // namespace pack
}  // namespace orvel

#endif
