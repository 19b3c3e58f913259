// cxVersion: reads a module's version record (numbers and the twelve strings), and CXTOOLS_DUMPVERSION.
// Objects belong to one thread.
#pragma once

#include "platform/wintypes.h"

class cxDebugger;

#define CXVERSION_TEXT_SIZE 512

class cxVersion {
 public:
  // path: DOS path of the module, or null for none yet.
  explicit cxVersion(const char* path = nullptr);

  // With a path, replaces the file name; clears every field and reads the file's version record. Returns 1
  // when the file has no version record (everything stays empty/0) or an exception occurred, else 0.
  int VerGetInfo(const char* path = nullptr);

  DWORD VerGetFilFlagsMask() const { return m_dwFileFlagsMask; }
  DWORD VerGetFilFlags() const { return m_dwFileFlags; }
  DWORD VerGetFilOS() const { return m_dwFileOS; }
  DWORD VerGetFilType() const { return m_dwFileType; }
  DWORD VerGetFilSubType() const { return m_dwFileSubType; }

  // The display version the system shows: product major, and product minor * 10 + product build-high
  // (2, 0, 3, 0 gives 2 and 3); the build number is the file version's build-low.
  unsigned VerGetDisplayMajor() const { return m_wProductMajor; }
  unsigned VerGetDisplayMinor() const { return m_wProductMinor * 10u + m_wProductBuildHigh; }
  unsigned VerGetBuild() const { return m_wFileBuildLow; }

  char m_szFileName[CXVERSION_TEXT_SIZE];          // DOS path of the module
  char m_szLanguage[CXVERSION_TEXT_SIZE];          // language name of the first translation entry
  char m_szComments[CXVERSION_TEXT_SIZE];          // Comments
  char m_szCompanyName[CXVERSION_TEXT_SIZE];       // CompanyName
  char m_szFileDescription[CXVERSION_TEXT_SIZE];   // FileDescription
  char m_szFileVersion[CXVERSION_TEXT_SIZE];       // FileVersion text
  char m_szInternalName[CXVERSION_TEXT_SIZE];      // InternalName
  char m_szLegalCopyright[CXVERSION_TEXT_SIZE];    // LegalCopyright (the legal notice)
  char m_szLegalTrademarks[CXVERSION_TEXT_SIZE];   // LegalTrademarks
  char m_szOriginalFilename[CXVERSION_TEXT_SIZE];  // OriginalFilename (the shipped file name)
  char m_szPrivateBuild[CXVERSION_TEXT_SIZE];      // PrivateBuild
  char m_szProductName[CXVERSION_TEXT_SIZE];       // ProductName
  char m_szProductVersion[CXVERSION_TEXT_SIZE];    // ProductVersion text
  char m_szSpecialBuild[CXVERSION_TEXT_SIZE];      // SpecialBuild

  WORD m_wFileMajor;      // file version, high half of the first word
  WORD m_wFileMinor;      // file version, low half of the first word
  WORD m_wFileBuildHigh;  // file version, high half of the second word
  WORD m_wFileBuildLow;   // file version, low half of the second word: the build number
  WORD m_wProductMajor;   // product version, same order
  WORD m_wProductMinor;
  WORD m_wProductBuildHigh;
  WORD m_wProductBuildLow;
  DWORD m_dwFileFlagsMask;
  DWORD m_dwFileFlags;
  DWORD m_dwFileOS;
  DWORD m_dwFileType;
  DWORD m_dwFileSubType;

 private:
  void _clear();
};

// Writes the entry "<product name> - Ver. <display major>.<display minor> (Build <build>)" for the tool
// library's own file to debugger (nothing for null).
void CXTOOLS_DUMPVERSION(cxDebugger* debugger);
