// Fuzz target: the tokeniser. The first byte chooses the separator set and the token limit; the rest is the text.
// Each filled token is read whole, so a token that runs past the work buffer is reported by the sanitizers.
// Single-threaded: libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "cxTools/cxTokens.h"

namespace {

// Separator sets of the tool library's callers: the listing's comma, the date parser's blanks and punctuation,
// a UTF-8 separator, and a set taken from the input itself.
const char* const kSeparators[] = {",", " ,/-.", " \t", ":", "\xC3\xA9;", "?&="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned selector = data[0];
  std::string text = skybin_fuzz::Text(data + 1, size - 1);
  std::string separators;
  const size_t kSets = sizeof kSeparators / sizeof kSeparators[0];
  if (selector % (kSets + 1) == kSets) {
    // The separators are the text up to its first newline; the text is the rest.
    size_t newline = text.find('\n');
    separators = text.substr(0, newline);
    text = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  } else {
    separators = kSeparators[selector % (kSets + 1)];
  }
  int maxCount = (selector & 0x80) ? 1 + static_cast<int>(selector % 7) : CXTOKENS_MAX_TOKENS;

  cxTokens tokens;
  int count = tokens.Parse(maxCount, text.c_str(), separators.c_str());
  if (count < 0 || tokens.GetEntryCount() > CXTOKENS_MAX_TOKENS + 1) __builtin_trap();
  size_t total = 0;
  for (int i = -1; i <= tokens.GetEntryCount() + 1; ++i) {
    const char* token = tokens[i];
    if (!token) __builtin_trap();
    total += std::strlen(token);
  }
  if (total > text.size()) __builtin_trap();
  // A second parse on the same object with the separators it keeps.
  tokens.Parse(text.c_str());
  for (int i = 0; i < tokens.GetEntryCount(); ++i) {
    if (std::strlen(tokens[i]) > text.size()) __builtin_trap();
  }
  return 0;
}
