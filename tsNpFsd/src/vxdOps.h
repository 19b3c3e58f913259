// Private declarations shared by the listing reader, the file operations and the item operations of the driver.
// Threading: as tsNpFsd.h; every write to a listing file goes through the listing helpers below, which order
// appends and in-place record writes under one driver-wide lock.
#pragma once

#include <string>

#include "tsNpFsd.h"

#ifndef ERROR_BAD_COMMAND
#define ERROR_BAD_COMMAND 22L  // the device does not know the command (unsupported attribute sub-function)
#endif

// Brackets an entry point with its "- Enter" and "- Exit" trace lines.
class vxdTraceScope {
 public:
  explicit vxdTraceScope(const char* name) { DBG_Enter(m_szName, name); }
  ~vxdTraceScope() { DBG_Exit(m_szName); }
  vxdTraceScope(const vxdTraceScope&) = delete;
  vxdTraceScope& operator=(const vxdTraceScope&) = delete;

 private:
  char m_szName[255];  // the name as DBG_Enter copied it
};

// Runs body, a platform entry point's work, so that no exception leaves the driver: an escaping exception is
// traced and the request fails with 8 (the only exception the driver's code can meet is an allocation failure).
template <typename Body>
int VXD_GuardEntry(ioreq* pir, const char* module, int line, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      DBG_Trace("Caught Exception in File %s, Line %d\n\n", module, line);
    } catch (...) {
    }
    if (pir != nullptr) pir->ir_error = ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
#define VXD_GUARD(pir, body) VXD_GuardEntry((pir), __FILE__, __LINE__, (body))

// ---------------------------------------------------------------------------------------------------------------
// Listing records and listing files (vxdFind.cpp)
// ---------------------------------------------------------------------------------------------------------------

// Fills a zeroed live record: length 595, the attributes, all times 0, size 0 and the name. 0, or 206 when the
// name does not fit the 557-byte field with its terminator.
DWORD LISTING_MakeRecord(TsdListingRecord* record, DWORD attributes, const char* name);
// Appends a record at the end of the listing file at listingPath when that listing exists (a listing is never
// created here: a one-record listing would hide the rest of the folder). 0 when written, 2 when the listing
// does not exist (nothing written), else the file error.
DWORD LISTING_Append(const char* listingPath, const TsdListingRecord& record);
// Drops what is known in memory of the listing file at listingPath (its index) before the file is deleted: a new
// listing written later under the same name is read afresh, even should it get the same file number.
void LISTING_Forget(const char* listingPath);
// Looks fcb's name up in its folder's listing without explore and applies mode (FCB_SCAN_DELETE or
// FCB_SCAN_SETSIZE with argument) to the record; fcb itself is not touched (a temporary FCB reads the
// listing), so this is safe on the FCB of an open file. before (may be null) receives the record as it was.
// TRUE when the record was found and written; FALSE with *error 18 when the name is not listed.
BOOL LISTING_UpdateEntry(vxdFCB* fcb, int mode, DWORD argument, TsdListingRecord* before, WORD* error);
// The name of a live, well-formed record, cut to the find result's 254 bytes at a character boundary; false for
// a free slot or a record whose name is empty, holds a path separator or is not valid text in the code page
// (such records are invisible to every lookup).
bool LISTING_RecordName(const TsdListingRecord& record, char* name, size_t size);

// Like FCB_ResolveLongNames, with the reason of a failure: 59 when a listing on the way could not be fetched
// (the rest of the path then keeps its spelling and nothing more is explored), 32 when a listing name is another
// item's, 206 when the resolved path does not fit, 8 without memory. The FCB keeps its names on failure.
BOOL FCB_ResolveLongNamesEx(vxdFCB* fcb, WORD* error);

// The find-data record the platform receives (UTF-16 names) from an entry of the readers.
void FIND_CopyToFindData(const WIN32_FIND_DATAA& entry, WIN32_FIND_DATAW* out);
// The volume label: the first 11 characters of the share name that are letters, digits or one of
// ! # $ % & ( ) - ^ _ { } ~, NUL-terminated (label has room for 12 bytes).
void FIND_VolumeLabel(const vxdVolume* volume, char label[12]);
// Folder drive path of an FCB's item: '\a\b' for '\a\b\c.txt', "\" for an item of the root.
std::string FCB_FolderDrivePath(const vxdFCB* fcb);
// One parsed-path element in the ANSI code page; "" with *error 206 (too long) or 123 (not convertible).
std::string VXD_ElementToAnsi(const PathElement* element, WORD* error);
// True for the error of a lookup that means "not listed" (2, 18), as against a failure to learn it.
inline bool VXD_IsAbsence(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES; }

// ---------------------------------------------------------------------------------------------------------------
// Requests (vxdItems.cpp helpers used by the other units)
// ---------------------------------------------------------------------------------------------------------------

// Chooses the longer of two candidate paths (the first when equally long) and traces the choice as the folder
// and find handlers do. Returns the chosen text.
const char* VXD_ChooseLonger(const char* unparsed, const char* parsed);
