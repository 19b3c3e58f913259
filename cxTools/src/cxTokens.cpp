// cxTokens: splits a private copy of a text at a set of separator characters.
// An object belongs to one thread; it allocates its blocks once and never while parsing.
#include "cxTools/cxTokens.h"

#include <cstring>

#include "platform/text.h"

namespace {

const size_t kBlock = CXTOKENS_MAX_TEXT + 1;

bool _tokIsAscii(const char* text) {
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

// The first separator at or after p and its byte length, or null. ASCII separators are found bytewise (no
// UTF-8 sequence holds an ASCII byte); a set with other characters is matched character by character.
char* _tokFindSeparator(char* p, const char* separators, bool asciiSet, size_t* length) {
  if (!*separators) return nullptr;
  if (asciiSet) {
    char* found = std::strpbrk(p, separators);
    *length = 1;
    return found;
  }
  for (char* q = p; *q;) {
    char* next = CharNextA(q);
    size_t size = next > q ? static_cast<size_t>(next - q) : 1;
    for (const char* s = separators; *s;) {
      const char* sNext = CharNextA(s);
      size_t sSize = sNext > s ? static_cast<size_t>(sNext - s) : 1;
      if (sSize == size && std::memcmp(q, s, size) == 0) {
        *length = size;
        return q;
      }
      s += sSize;
    }
    q += size;
  }
  return nullptr;
}

}  // namespace

cxTokens::cxTokens(const char* separators)
    : m_ppTokens(new char*[CXTOKENS_MAX_TOKENS + 1]),
      m_nCount(0),
      m_nEntries(0),
      m_pszSeparators(new char[kBlock]),
      m_pszWork(new char[kBlock]),
      m_pszSpare(new char[kBlock]) {
  std::memset(m_ppTokens, 0, sizeof(char*) * (CXTOKENS_MAX_TOKENS + 1));
  std::memset(m_pszSeparators, 0, kBlock);
  std::memset(m_pszWork, 0, kBlock);
  std::memset(m_pszSpare, 0, kBlock);
  if (separators) platform::CopyTextCut(m_pszSeparators, kBlock, separators);
}

cxTokens::~cxTokens() {
  delete[] m_ppTokens;
  delete[] m_pszSeparators;
  delete[] m_pszWork;
  delete[] m_pszSpare;
}

int cxTokens::Parse(const char* text, const char* separators) { return Parse(CXTOKENS_MAX_TOKENS, text, separators); }

int cxTokens::Parse(int maxCount, const char* text, const char* separators) {
  m_nCount = 0;
  m_nEntries = 0;
  std::memset(m_ppTokens, 0, sizeof(char*) * CXTOKENS_MAX_TOKENS);
  if (!text) return 0;
  if (separators) platform::CopyTextCut(m_pszSeparators, kBlock, separators);
  platform::CopyTextCut(m_pszWork, kBlock, text);

  bool asciiSet = _tokIsAscii(m_pszSeparators);
  int limit = maxCount < CXTOKENS_MAX_TOKENS ? maxCount : CXTOKENS_MAX_TOKENS;
  char* p = m_pszWork;
  int separatorsSeen = 0;
  int i = 0;
  for (; i < limit; ++i) {
    m_ppTokens[i] = p;
    size_t length = 0;
    char* separator = _tokFindSeparator(p, m_pszSeparators, asciiSet, &length);
    if (separator) {
      *separator = '\0';
      p = separator + length;
      ++separatorsSeen;
    } else if (*p) {
      p += std::strlen(p);
    } else {
      // This empty entry ends the scan; it stays in the table.
      ++i;
      limit = i - 1;
      break;
    }
  }
  m_nEntries = i;
  int nonEmpty = 0;
  for (int k = 0; k < limit; ++k) {
    if (*m_ppTokens[k]) ++nonEmpty;
  }
  m_nCount = separatorsSeen > nonEmpty ? separatorsSeen : nonEmpty;
  return m_nCount;
}

const char* cxTokens::operator[](int index) const {
  if (index < 0 || index >= CXTOKENS_MAX_TOKENS || !m_ppTokens[index]) return "";
  return m_ppTokens[index];
}
