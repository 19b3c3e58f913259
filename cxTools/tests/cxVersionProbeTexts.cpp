// A test module carrying a hand-made version record whose fixed block is not valid (no signature), so
// readers must fall back to the version texts. Stateless.
#include "platform/version.h"

namespace {

__attribute__((section(".skybin_version"), used)) const PLAT_VERSION_RECORD g_versionRecord = {
    PLAT_VERSION_MAGIC,
    {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u},
    0x0409,
    0x04b0,
    {"", "Skybin, Inc.", "Texts only", " 1, 2 ,3,4 ", "cxVersionProbeTexts", "", "", "", "", "Skybin", "5, 6, 7, 8",
     ""},
};

}  // namespace

extern "C" int cxVersionProbeTextsAnchor() { return 2; }
