// sbXmlParser: the listing text of a folder into its listing file (.tsd) and text listing (.ls).
// Not locked: an object belongs to one thread.
#include "sbEngine/sbXmlParser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxTools/cxStr.h"
#include "cxTools/cxText.h"
#include "cxTools/cxTokens.h"
#include "platform/files.h"
#include "platform/wintime.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngineText.h"

namespace {

// The value of a decimal number read as the C library reads one (leading white space, an optional '+', then
// the digits); 0 for anything else, a negative number included (sizes and quotas are never negative); saturated.
unsigned long long LeadingNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  if (*text == '+') ++text;
  unsigned long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned digit = static_cast<unsigned>(*text - '0');
    if (value > (~0ull - digit) / 10) return ~0ull;
    value = value * 10 + digit;
  }
  return value;
}

unsigned long Thousands(unsigned long long units) {
  unsigned long long bytes = units > ~0ull / 1000 ? ~0ull : units * 1000;
  return bytes > static_cast<unsigned long long>(~0ul) ? ~0ul : static_cast<unsigned long>(bytes);
}

// Bytes of a line read at a time, as the line reader has always taken them: a piece ends after a LF or at
// this length, and only its bytes before a NUL count (a piece whose counted bytes do not end with LF leaves its
// line open).
const size_t kLinePiece = 511;

// Reads one line of any length (its LF kept) from text at offset at, which moves past it; false at the end.
bool ReadWholeLine(const std::string& text, size_t& at, std::string& line) {
  line.clear();
  bool any = false;
  while (at < text.size()) {
    any = true;
    const char* start = text.data() + at;
    size_t limit = std::min(kLinePiece, text.size() - at);
    const void* lineFeed = std::memchr(start, '\n', limit);
    size_t piece = lineFeed ? static_cast<size_t>(static_cast<const char*>(lineFeed) - start) + 1 : limit;
    at += piece;
    const void* nul = std::memchr(start, '\0', piece);
    size_t counted = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : piece;
    line.append(start, counted);
    if (counted > 0 && start[counted - 1] == '\n') break;
  }
  return any;
}

// The whole file into text, and the file closed; false when reading failed.
bool ReadWholeFile(FILE* file, std::string& text) {
  try {
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Output room reserved for this many records at most: more grows as it comes.
const size_t kReservedRecords = 100000;

// Removes trailing line-end characters: CR and LF, up to two of each, last first.
void TrimLineEnds(std::string& line) {
  int cr = 0;
  int lf = 0;
  while (!line.empty()) {
    char last = line.back();
    if (last == '\r' && cr < 2) {
      ++cr;
    } else if (last == '\n' && lf < 2) {
      ++lf;
    } else {
      break;
    }
    line.pop_back();
  }
}

// Stores a FILETIME (low, then high) into a packed record field.
void FileTimeInto(void* slot, const FILETIME& ft) {
  uint32_t parts[2] = {ft.dwLowDateTime, ft.dwHighDateTime};
  std::memcpy(slot, parts, sizeof parts);
}

}  // namespace

sbXmlParser::sbXmlParser() : m_ulQuotaTotal(0), m_ulQuotaUsed(0) {}

sbXmlParser::~sbXmlParser() {}

int sbXmlParser::XML_ParseFile(const char* textPath) {
  try {
    if (!textPath) return SB_PARSE_CANNOT_OPEN;
    FILE* input = platform::DosFopen(textPath, "rb");
    if (!input) return SB_PARSE_CANNOT_OPEN;

    // The extension is looked for in the last path element only, so a dotted folder name never moves the
    // output files out of the folder.
    std::string path = textPath;
    size_t slash = path.find_last_of('\\');
    size_t dot = path.find_last_of('.');
    m_strBasePath =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(0, dot) : path;

    std::string whole;
    if (!ReadWholeFile(input, whole)) return SB_PARSE_WRITE_FAILED;

    // Each line gives at most one record and one text line: the outputs are reserved once.
    size_t lines = static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')) + 1;
    std::string listing;
    std::string text;
    listing.reserve(std::min(lines, kReservedRecords) * sizeof(sbListingRecord));
    text.reserve(std::min(whole.size(), kReservedRecords * 64) + std::min(lines, kReservedRecords) * 32);
    std::string line;
    cxTokens tokens(",");
    CParseDate date;
    bool first = true;
    size_t at = 0;
    while (ReadWholeLine(whole, at, line)) {
      TrimLineEnds(line);
      if (first) {
        first = false;
        tokens.Parse(line.c_str(), ",");
        m_ulQuotaUsed = Thousands(LeadingNumber(tokens[0]));
        m_ulQuotaTotal = Thousands(LeadingNumber(tokens[1]));
        continue;
      }
      // A line the tokeniser would cut holds no acceptable entry.
      if (line.empty() || line.size() > CXTOKENS_MAX_TEXT) continue;
      tokens.Parse(line.c_str(), ",");
      const char* name = tokens[0];
      size_t nameLength = std::strlen(name);
      // A listing must never name a path outside its folder, nor a name the drive cannot hold.
      if (nameLength == 0 || nameLength >= SB_LISTING_NAME_SIZE || !sbProtocol::IsAcceptedName(name)) continue;
      // Any number other than 0 marks a folder, a negative one too.
      bool folder = std::strtoll(tokens[1], nullptr, 10) != 0;
      unsigned long long size = LeadingNumber(tokens[2]);
      const char* dateText = tokens[3];

      sbListingRecord record;
      std::memset(&record, 0, sizeof record);
      record.m_wLength = SB_LISTING_RECORD_SIZE;
      record.m_dwAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      // Every part is checked before it is packed: a part past its range would spill into the next field.
      if (date.Parse(dateText) && date.m_nYear >= 1980 && date.m_nYear <= 2107 && date.m_nMonth >= 1 &&
          date.m_nMonth <= 12 && date.m_nDay >= 1 && date.m_nDay <= 31 && date.m_nHour >= 0 && date.m_nHour <= 23 &&
          date.m_nMinute >= 0 && date.m_nMinute <= 59 && date.m_nSecond >= 0 && date.m_nSecond <= 59) {
        WORD dosDate = static_cast<WORD>((date.m_nYear - 1980) * 512 + date.m_nMonth * 32 + date.m_nDay);
        WORD dosTime = static_cast<WORD>(date.m_nHour * 2048 + date.m_nMinute * 32 + date.m_nSecond / 2);
        FILETIME ft{0, 0};
        if (DosDateTimeToFileTime(dosDate, dosTime, &ft)) {
          FileTimeInto(record.m_ftCreation, ft);
          FileTimeInto(record.m_ftLastAccess, ft);
          FileTimeInto(record.m_ftLastWrite, ft);
        }
      }
      record.m_dwSizeHigh = static_cast<uint32_t>(size >> 32);
      record.m_dwSizeLow = static_cast<uint32_t>(size);
      std::memcpy(record.m_szName, name, nameLength);
      listing.append(reinterpret_cast<const char*>(&record), sizeof record);

      char head[64];
      std::snprintf(head, sizeof head, "%crwx------ owner group %llu ", folder ? 'd' : '-', size);
      text += head;
      text += dateText;
      text += ' ';
      text += name;
      text += "\r\n";
    }
    // Both files are written in full before either replaces its predecessor.
    std::string textTemp = sbEngineText::WriteTempBeside(m_strBasePath + ".ls", text);
    std::string listingTemp =
        textTemp.empty() ? std::string() : sbEngineText::WriteTempBeside(m_strBasePath + ".tsd", listing);
    if (listingTemp.empty()) {
      if (!textTemp.empty()) DeleteFileA(textTemp.c_str());
      return SB_PARSE_WRITE_FAILED;
    }
    bool textPlaced = sbEngineText::ReplaceWithTemp(textTemp, m_strBasePath + ".ls");
    bool listingPlaced = sbEngineText::ReplaceWithTemp(listingTemp, m_strBasePath + ".tsd");
    return textPlaced && listingPlaced ? SB_PARSE_OK : SB_PARSE_WRITE_FAILED;
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
    return SB_PARSE_WRITE_FAILED;
  }
}
