// The platform root: the folder that holds the registry database, the emulated drive C: and the run folder.
// Read from the environment on every call, so a test may point it at a fresh folder at any time.
#pragma once

#include <string>

namespace platform {

// $SKYBIN_ROOT, or $XDG_DATA_HOME/skybin, or $HOME/.local/share/skybin. Made (mode 0700) when missing.
std::string RootDir();
// <root>/drive_c, with windows/ and windows/temp/ made on first use.
std::string DriveCDir();
// <root>/run, for sockets; made on first use.
std::string RunDir();
// $SKYBIN_DRIVES, default $HOME/Skybin: the folder whose subfolder X is drive letter X: when mapped.
std::string DrivesDir();

}  // namespace platform
