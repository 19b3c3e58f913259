// Reads version records from the ".skybin_version" section of an ELF file and answers version queries.
// Threading: stateless.
#include "platform/version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Locates a fixed-layout version record by walking an ELF file's section headers, then serves it
// through the Win32 version calls. A caller asks for the size, has GetFileVersionInfoA fill its
// own block, and passes that block to VerQueryValueA, which returns pointers into it instead of
// copies. ReadRecord does the file work for both info calls and for ProgramVersion, which formats
// the running program's own version.
const char kSectionName[] = ".skybin_version";

// Position i names aszStrings[i], so the order must match the record's layout; a missing entry
// would leave a null pointer for VerQueryValueA to compare.
const char* const kStringNames[PLAT_VERSION_STRING_COUNT] = {
    "Comments",         "CompanyName",  "FileDescription", "FileVersion",    "InternalName", "LegalCopyright",
    "LegalTrademarks",  "OriginalFilename", "PrivateBuild", "ProductName",   "ProductVersion", "SpecialBuild"};

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so each pass resumes at offset + done; end of file
    // before size bytes counts as failure.
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Finds the record in a 64-bit little-endian ELF file; false when there is none.
bool ReadRecord(const char* dosPath, PLAT_VERSION_RECORD* record) {
  std::string host;
  if (!dosPath || !platform::DosPathToHost(dosPath, host)) return false;
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  Elf64_Ehdr header;
  // The entry size must equal Elf64_Shdr because the headers are read as one array, and e_shstrndx
  // must be below e_shnum because it indexes that array.
  if (ReadAt(fd, 0, &header, sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum > 0 &&
      header.e_shnum < 65280 && header.e_shstrndx < header.e_shnum) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
      const Elf64_Shdr& names = sections[header.e_shstrndx];
      // The extra zero byte ends a last name that lacks its own terminator, so strcmp stops inside
      // the table.
      std::vector<char> nameTable(names.sh_size + 1, '\0');
      if (names.sh_size < (1u << 24) && ReadAt(fd, names.sh_offset, nameTable.data(), names.sh_size)) {
        for (const Elf64_Shdr& section : sections) {
          // Skips names that start outside the table and sections that occupy no bytes in the
          // file.
          if (section.sh_name >= names.sh_size || section.sh_type == SHT_NOBITS) continue;
          if (std::strcmp(&nameTable[section.sh_name], kSectionName) != 0) continue;
          // A longer section is accepted, but only its leading record is read. The first section
          // with the right name decides the outcome, even when its size or magic fails.
          if (section.sh_size >= sizeof(PLAT_VERSION_RECORD) &&
              ReadAt(fd, section.sh_offset, record, sizeof(PLAT_VERSION_RECORD)) &&
              std::memcmp(record->szMagic, PLAT_VERSION_MAGIC, sizeof PLAT_VERSION_MAGIC) == 0) {
            // Forces a terminator into every string slot, which the strlen calls in VerQueryValueA
            // depend on.
            for (auto& text : record->aszStrings) text[PLAT_VERSION_STRING_SIZE - 1] = '\0';
            found = true;
          }
          break;
        }
      }
    }
  }
  close(fd);
  return found;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  PLAT_VERSION_RECORD record;
  // Reads the whole record just to learn whether one exists; the size reported is constant.
  if (!ReadRecord(path, &record)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(PLAT_VERSION_RECORD);
}

BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD size, LPVOID data) {
  // Checked before ReadRecord, which writes a full record straight into the caller's block and may
  // leave bytes there even when it fails.
  if (!data || size < sizeof(PLAT_VERSION_RECORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!ReadRecord(path, static_cast<PLAT_VERSION_RECORD*>(data))) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID data, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
  if (!data || !subBlock || !buffer || !length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The const is cast away because results point into the caller's block; they stay valid only as
  // long as that block does.
  auto* record = static_cast<PLAT_VERSION_RECORD*>(const_cast<void*>(data));
  if (std::strcmp(subBlock, "\\") == 0 || subBlock[0] == '\0') {
    *buffer = &record->fixed;
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  // The reported length spans two WORDs starting at wLanguage, so the record must keep a second
  // WORD directly after it.
  if (lstrcmpiA(subBlock, "\\VarFileInfo\\Translation") == 0) {
    *buffer = &record->wLanguage;
    *length = 2 * sizeof(WORD);
    return TRUE;
  }
  const char prefix[] = "\\StringFileInfo\\040904b0\\";
  const size_t prefixLength = sizeof prefix - 1;
  // The prefix is 25 characters, so "\StringFileInfo\040904b0\FileVersion" leaves "FileVersion",
  // index 3. The prefix alone is not longer than itself and ends as not found.
  if (std::strlen(subBlock) > prefixLength) {
    std::string head(subBlock, prefixLength);
    if (lstrcmpiA(head.c_str(), prefix) == 0) {
      for (int i = 0; i < PLAT_VERSION_STRING_COUNT; ++i) {
        if (lstrcmpiA(subBlock + prefixLength, kStringNames[i]) == 0) {
          // An empty string is reported as not found. For others the length includes the
          // terminator: "1.2" gives 4.
          if (record->aszStrings[i][0] == '\0') break;
          *buffer = record->aszStrings[i];
          *length = static_cast<UINT>(std::strlen(record->aszStrings[i]) + 1);
          return TRUE;
        }
      }
    }
  }
  *buffer = nullptr;
  *length = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

DWORD VerLanguageNameA(DWORD language, LPSTR buffer, DWORD size) {
  const char* name = "Language Neutral";
  // Only the low word selects the name, so 0x04B00409 still gives English (United States);
  // unlisted languages keep the neutral name.
  switch (language & 0xFFFF) {
    case 0x0409: name = "English (United States)"; break;
    case 0x0809: name = "English (United Kingdom)"; break;
    case 0x040C: name = "French (France)"; break;
    case 0x0407: name = "German (Germany)"; break;
    case 0x040B: name = "Finnish"; break;
  }
  // Without a buffer the result is the full name length, so the caller must add one for the
  // terminator.
  if (!buffer || size == 0) return static_cast<DWORD>(std::strlen(name));
  platform::CopyTextCut(buffer, size, name);
  return static_cast<DWORD>(std::strlen(buffer));
}

namespace platform {

std::string ProgramVersion() {
  char path[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  PLAT_VERSION_RECORD record;
  // A length of at least the buffer size means the path was cut and would name the wrong file.
  if (length == 0 || length >= sizeof path || !ReadRecord(path, &record)) return std::string();
  const VS_FIXEDFILEINFO& fixed = record.fixed;
  // Three parts come from the product version and the build from the file version: MS 0x00020005,
  // LS 0x00010000 and a file LS of 0x0000012C give "2.5.1 (build 300)".
  return std::to_string(fixed.dwProductVersionMS >> 16) + "." + std::to_string(fixed.dwProductVersionMS & 0xFFFF) +
         "." + std::to_string(fixed.dwProductVersionLS >> 16) + " (build " +
         std::to_string(fixed.dwFileVersionLS & 0xFFFF) + ")";
}

}  // namespace platform
