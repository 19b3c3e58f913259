// Shared pieces of the fuzz targets: a private platform root for the targets that write files, and the way an
// input is split into a selector byte and the rest. Each target's entry point runs on libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skybin_fuzz {

// Makes a fresh temporary platform root (SKYBIN_ROOT, with drive_c/cache/) on the first call and removes it
// when the process exits normally; later calls return the same host path.
const std::string& PlatformRoot();

// The input as text (it may hold NUL bytes).
inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace skybin_fuzz
