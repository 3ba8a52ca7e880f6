// The device's own reader as the commands run it: its diagnostic lines hidden, a progress line on
// a terminal, and the walk's reason beside the reader's text when it refuses a file.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_DEVICE_H
#define ORVEL_TOOLS_UPGRADE_PACK_DEVICE_H

#include <string>

namespace orvel {
namespace pack {

// Whether the device's reader accepts the file at path, exactly as verify asks it. When not,
// reason is what verify reports: "PATH: WHY (device's reader: TEXT)".
bool DeviceAccepts(const std::string& path, std::string& reason);

}  // namespace pack
}  // namespace orvel

#endif
