// Private text helpers of the settings library: bounded field copies and registry text reads.
// No shared state: any thread.
#pragma once

#include <cstddef>

class cxRegistry;

namespace cxparams {

// Copies text (null = "") into field when it has at most maxChars bytes; returns 1, else 0 with field
// unchanged. field must hold maxChars + 1 bytes.
int SetBoundedText(char* field, size_t fieldSize, const char* text, size_t maxChars);

// Reads the text value name into field (maxChars + 1 bytes) when it has at most maxChars bytes; returns 1.
// A missing or longer value leaves field unchanged and returns 0.
int ReadBoundedText(cxRegistry& key, const char* name, char* field, size_t maxChars);

// 1 when text holds no byte below 0x20 and no DEL.
int HasNoControlCharacters(const char* text);

}  // namespace cxparams
