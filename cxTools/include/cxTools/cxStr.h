// Text and path utilities of the tool library: in-place string edits (CXSTR_) and file helpers (CXAPI_); the
// month names and the date parser come with cxDate.h. Text is UTF-8 (the ANSI code page here): ASCII characters
// are searched bytewise and every cut stops at a character boundary. No shared state: any thread.
#pragma once

#include "cxTools/cxDate.h"
#include "platform/wintypes.h"

// ---- String edits: in place on a terminated buffer; each returns its text (null stays null). ----

// Removes trailing spaces (only the space character).
char* CXSTR_TrimRight(char* text);
// Removes leading spaces (only the space character).
char* CXSTR_TrimLeft(char* text);
// Removes spaces at both ends.
char* CXSTR_Trim(char* text);
// Removes every occurrence of the one-byte character c.
char* CXSTR_StripChar(char* text, char c);
// Removes every carriage return and line feed.
char* CXSTR_StripCRLF(char* text);
// Cuts the text at its first ';'.
char* CXSTR_StripVersion(char* text);
// Replaces every run of two or more spaces by one space.
char* CXSTR_Squish(char* text);
// Appends c unless the text already ends with it ("" becomes c). The buffer needs room for one more byte.
char* CXSTR_DirSlashAdd(char* text, char c);
// Removes the last character when it is c (one at most).
char* CXSTR_DirSlashRemove(char* text, char c);
// Writes size with thousands separators into out (at least 16 bytes): "1,234,567", or with kilobytes set
// "1,206K" (whole kilobytes plus one). Returns out; null out returns null.
char* CXSTR_FormatSize(DWORD size, char* out, int kilobytes);
// The same for a number of any other integer type, taken modulo 2^32. These make every integer argument,
// the literal 0 included, an exact match, so a number never competes with the text form below.
char* CXSTR_FormatSize(int size, char* out, int kilobytes);
char* CXSTR_FormatSize(long size, char* out, int kilobytes);
char* CXSTR_FormatSize(unsigned long size, char* out, int kilobytes);
char* CXSTR_FormatSize(long long size, char* out, int kilobytes);
char* CXSTR_FormatSize(unsigned long long size, char* out, int kilobytes);
// As above for a decimal text read like atol (modulo 2^32); a null text counts as 0.
char* CXSTR_FormatSize(const char* size, char* out, int kilobytes);

// ---- File helpers on DOS paths. ----

// Creates every folder along path (a folder path, '\' separated), the last one included; failures of
// single steps (existing folders, drive names) are ignored. Returns 1.
int CXAPI_CreatePath(const char* path);
// 1 with *size = the file's size (0 when its status cannot be read; 0xFFFFFFFF from 4 GiB on) when the file
// can be opened for reading with no sharing; 0 (size 0) otherwise: a file held open elsewhere counts as absent.
int CXAPI_FileExists(const char* path, DWORD* size);
// Deletes path, then the listing file of the same name (same folder and base name, extension ".tsd").
// Errors are ignored.
void CXAPI_UnlinkFiles(const char* path);
