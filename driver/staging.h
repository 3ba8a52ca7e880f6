// The checks between the staging commands and the validator. The commands that mount the
// ramdisk and move the components onto it report nothing the run can rely on (their statuses
// are the shell's, and a move to another filesystem is a copy that a full or failing tmpfs cuts
// short), so what they did is looked at before anything is run: the validator runs only on the
// bytes that were verified, from a filesystem only root can change.
#ifndef ORVEL_DRIVER_STAGING_H
#define ORVEL_DRIVER_STAGING_H

#include <stdint.h>

#include <string>

#include "container/upgrade_file.h"

namespace orvel {
namespace upgrader {

// Opens the directory at path and checks that it is a tmpfs mounted there for the staging: a
// filesystem of its own (not the one "/" is on, nor a directory of it), a tmpfs, root's, of the
// mode it was mounted with, and empty (the ramdisk it replaced held the start-up wait marker at
// least). Returns the directory's descriptor, which the caller closes, or -1 with reason set.
int OpenFreshTmpfs(const char* path, unsigned mode, std::string& reason);

// Checks the entry name of the fresh tmpfs ramdisk: a regular file there, reached without a link,
// that holds component index of file exactly as it was verified. False with reason set.
bool IsStagedAsVerified(int ramdisk, const char* name, const upgradeFile::UpgradeFile& file,
                        uint32_t index, std::string& reason);

}  // namespace upgrader
}  // namespace orvel

#endif
