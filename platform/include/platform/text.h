// Text in the system's ANSI code page, which on Linux is UTF-8, and its conversion to the UTF-16 used for
// Unicode paths. Lower-casing here is ASCII-only, as the system asks wherever case is folded.
#pragma once

#include <string>

#include "platform/wintypes.h"

#define CP_ACP 0
#define CP_UTF8 65001

// Win32 semantics: cbMultiByte/cchWideChar -1 means zero-terminated (terminator counted); a zero output
// size asks for the size needed. Invalid UTF-8 (or a lone surrogate) gives 0 with
// ERROR_NO_UNICODE_TRANSLATION (1113). A short buffer gives 0 with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wide, int cchWideChar);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar, LPSTR multiByte, int cbMultiByte,
                        LPCSTR defaultChar, BOOL* usedDefault);
// The next character of UTF-8 text (never past the terminator), and the start of the character before p.
LPSTR CharNextA(LPCSTR p);
LPSTR CharPrevA(LPCSTR start, LPCSTR p);
// ASCII-only case-insensitive comparison, as lstrcmpiA is used by the system.
int lstrcmpiA(LPCSTR a, LPCSTR b);

namespace platform {

std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
bool IsValidUtf8(const char* text, size_t length);
// The longest prefix of text (of byte length length) that is at most maxBytes long and ends at a character
// boundary. Used wherever a text must be cut to fit a buffer.
size_t Utf8FitLength(const char* text, size_t length, size_t maxBytes);
// Copies src into dst (size bytes, always terminated when size > 0), cut at a character boundary.
// Returns true when nothing was cut.
bool CopyTextCut(char* dst, size_t size, const char* src);
char AsciiLower(char c);
std::string AsciiLower(const std::string& text);
int AsciiCompareNoCase(const char* a, const char* b);

}  // namespace platform
