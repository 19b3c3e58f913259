// sbXmlParser: turns a folder's listing text (written by sbHttpEngine::HTTP_Explore) into the folder's two
// cache files, the binary listing file (.tsd) and the text listing (.ls), and takes the quota on the way.
// Not locked: an object belongs to one thread.
#pragma once

#include <cstdint>
#include <string>

#define SB_LISTING_RECORD_SIZE 595
#define SB_LISTING_NAME_SIZE 557

// One entry of a listing file: 595 bytes, little-endian, packed, zero-filled before it is filled in.
#pragma pack(push, 1)
struct sbListingRecord {
  uint16_t m_wLength;                   // 595
  uint32_t m_dwAttributes;              // 16 folder, 32 file
  uint32_t m_ftCreation[2];             // FILETIME (low, high) of the entry's date
  uint32_t m_ftLastAccess[2];           // the same
  uint32_t m_ftLastWrite[2];            // the same
  uint32_t m_dwSizeHigh;                // size, high 32 bits
  uint32_t m_dwSizeLow;                 // size, low 32 bits
  char m_szName[SB_LISTING_NAME_SIZE];  // NUL-terminated, the rest zero
};
#pragma pack(pop)
static_assert(sizeof(sbListingRecord) == SB_LISTING_RECORD_SIZE, "a listing record is 595 bytes");

// Results of XML_ParseFile.
#define SB_PARSE_OK 0
#define SB_PARSE_WRITE_FAILED 1   // an output file could not be written; the earlier files stay
#define SB_PARSE_CANNOT_OPEN 255  // the listing text cannot be opened

class sbXmlParser {
 public:
  sbXmlParser();
  ~sbXmlParser();

  // Converts the listing text textPath (DOS path) into base.tsd and base.ls, base being textPath without its
  // extension. Both files are written under '~' names and renamed into place, so each is whole or unchanged.
  // The first line is the quota ("used,total" in units of 1000 bytes); each later line "name,folder
  // flag,size,date" with a name of the accepted table (sbProtocol.h) of at most 556 bytes gives one record;
  // other lines give none. Returns SB_PARSE_OK, SB_PARSE_CANNOT_OPEN or SB_PARSE_WRITE_FAILED.
  int XML_ParseFile(const char* textPath);
  // Quota of the last conversion, in bytes.
  unsigned long GetQuotaTotal() const { return m_ulQuotaTotal; }
  unsigned long GetQuotaUsed() const { return m_ulQuotaUsed; }
  // textPath of the last conversion without its extension.
  const char* GetBasePath() const { return m_strBasePath.c_str(); }

 private:
  unsigned long m_ulQuotaTotal;  // account size in bytes
  unsigned long m_ulQuotaUsed;   // bytes in use
  std::string m_strBasePath;     // input path without its extension
};
