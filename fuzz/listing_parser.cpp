// Fuzz target: the listing parser. The input is written as a folder's listing text in a private platform root and
// converted; the listing file must then hold whole records, each with an accepted name.
// Single-threaded: libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngine/sbXmlParser.h"

namespace {

std::string _ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cache = skybin_fuzz::PlatformRoot() + "/root/drive_c/cache/";
  {
    std::ofstream out(cache + "root.docs.txt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  sbXmlParser parser;
  if (parser.XML_ParseFile("C:\\cache\\root.docs.txt") != SB_PARSE_OK) __builtin_trap();
  std::string listing = _ReadHostFile(cache + "root.docs.tsd");
  if (listing.size() % sizeof(sbListingRecord) != 0) __builtin_trap();
  for (size_t at = 0; at < listing.size(); at += sizeof(sbListingRecord)) {
    sbListingRecord record;
    std::memcpy(&record, listing.data() + at, sizeof record);
    if (record.m_wLength != SB_LISTING_RECORD_SIZE) __builtin_trap();
    if (record.m_szName[SB_LISTING_NAME_SIZE - 1] != '\0' || !sbProtocol::IsAcceptedName(record.m_szName)) {
      __builtin_trap();
    }
  }
  return 0;
}
