// cxVersion: reads a module's version record through the platform's version calls; CXTOOLS_DUMPVERSION.
// An object belongs to one thread.
#include "cxTools/cxVersion.h"

#include <cstring>
#include <string>
#include <vector>

#include "cxTools/cxDebugger.h"
#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "cxTools/cxTokens.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/version.h"

namespace {

// Loads the version record of a file into plain fields and can print the record of the module this
// code lives in. A read first resets the fields, then takes the language name, the texts of one
// fixed string block, and finally the numbers. The numbers come from the binary fixed block when
// it carries its signature, and otherwise are parsed from the version texts, so the texts must be
// loaded before them. Query results point into a local buffer and are copied out before it goes
// away.
const char kStringBlock[] = "\\StringFileInfo\\040904b0\\";

// Reads "a, b, c, d" into four numbers (missing parts 0).
void _verParseText(const char* text, WORD* parts) {
  cxTokens tokens(",");
  tokens.Parse(text);
  for (int i = 0; i < 4; ++i) {
    char part[64];
    platform::CopyTextCut(part, sizeof part, tokens[i]);
    // The blank after each comma has to go, because the digit loop below stops at the first
    // character that is not a digit.
    CXSTR_Trim(part);
    unsigned long value = 0;
    for (const char* p = part; *p >= '0' && *p <= '9'; ++p)
      value = (value * 10u + static_cast<unsigned>(*p - '0')) & 0xFFFFFFFFu;
    // Keeps the low 16 bits, so 65537 becomes 1.
    parts[i] = static_cast<WORD>(value);
  }
}

}  // namespace

// Only records the path; the fields stay cleared until VerGetInfo is called.
cxVersion::cxVersion(const char* path) {
  _clear();
  m_szFileName[0] = '\0';
  if (path) platform::CopyTextCut(m_szFileName, sizeof m_szFileName, path);
}

// Leaves m_szFileName out on purpose of order: VerGetInfo sets the name first and clears
// afterwards.
void cxVersion::_clear() {
  char* texts[] = {m_szLanguage,     m_szComments,       m_szCompanyName,     m_szFileDescription,  m_szFileVersion,
                   m_szInternalName, m_szLegalCopyright, m_szLegalTrademarks, m_szOriginalFilename, m_szPrivateBuild,
                   m_szProductName,  m_szProductVersion, m_szSpecialBuild};
  for (char* text : texts) text[0] = '\0';
  m_wFileMajor = m_wFileMinor = m_wFileBuildHigh = m_wFileBuildLow = 0;
  m_wProductMajor = m_wProductMinor = m_wProductBuildHigh = m_wProductBuildLow = 0;
  m_dwFileFlagsMask = m_dwFileFlags = m_dwFileOS = m_dwFileType = m_dwFileSubType = 0;
}

// A null path reads the file named earlier, in the constructor or a previous call.
int cxVersion::VerGetInfo(const char* path) {
  try {
    if (path) platform::CopyTextCut(m_szFileName, sizeof m_szFileName, path);
    // Clearing before the first query keeps values of a previously read file from mixing with this
    // one's.
    _clear();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(m_szFileName, &handle);
    if (size == 0) return 1;
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(m_szFileName, handle, size, data.data())) return 0;

    void* value = nullptr;
    UINT length = 0;
    // The translation table holds pairs of language and code page; one full pair is required, and
    // only the language of the first is used. It does not influence which string block is read
    // below.
    if (VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length) && value &&
        length >= 2 * sizeof(WORD)) {
      WORD language = 0;
      std::memcpy(&language, value, sizeof language);
      VerLanguageNameA(language, m_szLanguage, 256);
    }

    struct {
      const char* name;
      char* field;
    } const strings[] = {
        {"Comments", m_szComments},
        {"CompanyName", m_szCompanyName},
        {"FileDescription", m_szFileDescription},
        {"FileVersion", m_szFileVersion},
        {"InternalName", m_szInternalName},
        {"LegalCopyright", m_szLegalCopyright},
        {"LegalTrademarks", m_szLegalTrademarks},
        {"OriginalFilename", m_szOriginalFilename},
        {"PrivateBuild", m_szPrivateBuild},
        {"ProductName", m_szProductName},
        {"ProductVersion", m_szProductVersion},
        {"SpecialBuild", m_szSpecialBuild},
    };
    for (const auto& entry : strings) {
      // The prefix has 25 characters and the longest name, OriginalFilename, 16, so 128 bytes
      // leave ample room. A name added to the table must still fit.
      char subBlock[128];
      std::strcpy(subBlock, kStringBlock);
      std::strcat(subBlock, entry.name);
      if (VerQueryValueA(data.data(), subBlock, &value, &length) && value && length > 0) {
        // length counts the terminator; never read past it.
        const char* start = static_cast<const char*>(value);
        // Without a zero inside the reported length, exactly length bytes are taken; with one, the
        // text ends there.
        const void* end = std::memchr(start, 0, length);
        std::string text(start, end ? static_cast<const char*>(end) - start : length);
        platform::CopyTextCut(entry.field, CXVERSION_TEXT_SIZE, text.c_str());
      }
    }

    // A fixed block without its signature is no fixed block: the version texts are read instead.
    VS_FIXEDFILEINFO fixed{};
    // The exact size is required before copying. If the query fails, fixed stays zeroed and the
    // signature test below sends control to the texts.
    if (VerQueryValueA(data.data(), "\\", &value, &length) && value && length == sizeof(VS_FIXEDFILEINFO))
      std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature == VS_FFI_SIGNATURE) {
      // Each DWORD packs two parts, the high word first: 0x00010002 gives major 1 and minor 2.
      m_wFileMajor = HIWORD(fixed.dwFileVersionMS);
      m_wFileMinor = LOWORD(fixed.dwFileVersionMS);
      m_wFileBuildHigh = HIWORD(fixed.dwFileVersionLS);
      m_wFileBuildLow = LOWORD(fixed.dwFileVersionLS);
      m_wProductMajor = HIWORD(fixed.dwProductVersionMS);
      m_wProductMinor = LOWORD(fixed.dwProductVersionMS);
      m_wProductBuildHigh = HIWORD(fixed.dwProductVersionLS);
      m_wProductBuildLow = LOWORD(fixed.dwProductVersionLS);
      m_dwFileFlagsMask = fixed.dwFileFlagsMask;
      m_dwFileFlags = fixed.dwFileFlags;
      m_dwFileOS = fixed.dwFileOS;
      m_dwFileType = fixed.dwFileType;
      m_dwFileSubType = fixed.dwFileSubtype;
    } else {
      // Relies on the string loop above having filled both version texts. The flag, system and
      // type fields keep the zeros set by _clear.
      WORD parts[4];
      _verParseText(m_szFileVersion, parts);
      m_wFileMajor = parts[0];
      m_wFileMinor = parts[1];
      m_wFileBuildHigh = parts[2];
      m_wFileBuildLow = parts[3];
      _verParseText(m_szProductVersion, parts);
      m_wProductMajor = parts[0];
      m_wProductMinor = parts[1];
      m_wProductBuildHigh = parts[2];
      m_wProductBuildLow = parts[3];
    }
    return 0;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return 1;
  }
}

void CXTOOLS_DUMPVERSION(cxDebugger* debugger) {
  if (!debugger) return;
  try {
    char path[1024];
    // Looking up the module by this function's own address finds the binary that contains it,
    // which may be a library and not the running program.
    HMODULE self = ModuleFromAddress(reinterpret_cast<const void*>(&CXTOOLS_DUMPVERSION));
    if (GetModuleFileNameA(self, path, sizeof path) == 0) path[0] = '\0';
    cxVersion version;
    version.VerGetInfo(path);
    // The casts to int match the %d conversions, since variable arguments are not converted to fit
    // the format.
    debugger->DEBUGMSG("%s - Ver. %d.%d (Build %d)", version.m_szProductName,
                       static_cast<int>(version.VerGetDisplayMajor()), static_cast<int>(version.VerGetDisplayMinor()),
                       static_cast<int>(version.VerGetBuild()));
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}
