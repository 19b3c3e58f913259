// Version records: each deliverable carries one in its ELF section ".skybin_version" (written at build time),
// read back from a file with the Win32 version calls. Sub-blocks: "\" (the fixed block, 52 bytes),
// "\VarFileInfo\Translation" (language 0x0409, code page 0x04b0) and "\StringFileInfo\040904b0\<Name>".
#pragma once

#include <string>

#include "platform/wintypes.h"

#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS__WINDOWS32 0x00000004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;         // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;      // VS_FFI_STRUCVERSION
  DWORD dwFileVersionMS;     // major << 16 | minor
  DWORD dwFileVersionLS;     // build-high << 16 | build-low
  DWORD dwProductVersionMS;  // major << 16 | minor
  DWORD dwProductVersionLS;  // build-high << 16 | build-low
  DWORD dwFileFlagsMask;     // VS_FFI_FILEFLAGSMASK
  DWORD dwFileFlags;         // 0
  DWORD dwFileOS;            // VOS__WINDOWS32
  DWORD dwFileType;          // VFT_APP or VFT_DLL
  DWORD dwFileSubtype;       // 0
  DWORD dwFileDateMS;        // 0
  DWORD dwFileDateLS;        // 0
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "the fixed block is 52 bytes");

#define PLAT_VERSION_MAGIC "SBVERS1"
#define PLAT_VERSION_STRING_COUNT 12
#define PLAT_VERSION_STRING_SIZE 128

// The record as it lies in the section. String order: Comments, CompanyName, FileDescription, FileVersion,
// InternalName, LegalCopyright, LegalTrademarks, OriginalFilename, PrivateBuild, ProductName, ProductVersion,
// SpecialBuild. An empty string means the value is absent.
struct PLAT_VERSION_RECORD {
  char szMagic[8];                 // PLAT_VERSION_MAGIC
  VS_FIXEDFILEINFO fixed;          // the fixed block
  WORD wLanguage;                  // 0x0409
  WORD wCodePage;                  // 0x04b0
  char aszStrings[PLAT_VERSION_STRING_COUNT][PLAT_VERSION_STRING_SIZE];  // UTF-8, terminated
};

// Size of the file's version record (a DOS path), or 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when the file has
// none or cannot be read. handle may be null; it is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle);
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD size, LPVOID data);
// Points *buffer into data at the sub-block and sets *length (characters with the terminator for strings,
// bytes otherwise). FALSE when the sub-block is absent or empty.
BOOL VerQueryValueA(LPCVOID data, LPCSTR subBlock, LPVOID* buffer, UINT* length);
// The language's name ("English (United States)" for 0x0409); returns its length.
DWORD VerLanguageNameA(DWORD language, LPSTR buffer, DWORD size);

namespace platform {

// The running program's version for --version: "X.Y.Z (build N)", the product version's first three numbers
// and the file version's build number from the program's own version record; "" when it has none.
std::string ProgramVersion();

}  // namespace platform
