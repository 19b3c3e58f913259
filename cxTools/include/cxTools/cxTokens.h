// cxTokens: a separator-driven tokeniser working on its own copy of the text.
// An object belongs to one thread; its tokens stay valid until its next Parse or its destruction.
#pragma once

#define CXTOKENS_MAX_TOKENS 1024
#define CXTOKENS_MAX_TEXT 10240

class cxTokens {
 public:
  // separators: the separator characters (each UTF-8 character of the text is one separator), or null for
  // none yet.
  explicit cxTokens(const char* separators = nullptr);
  ~cxTokens();
  cxTokens(const cxTokens&) = delete;
  cxTokens& operator=(const cxTokens&) = delete;

  // Parse with a maximum of 1024 tokens.
  int Parse(const char* text, const char* separators = nullptr);
  // Splits a copy of text (at most 10240 bytes, cut at a character boundary) at the separators; a given set
  // replaces the current one for this and later parses. Returns the count: the non-empty tokens among the
  // entries filled, or the number of separators seen when that is larger ("a,,b" gives 2, "a," gives 1).
  // A null text returns 0.
  int Parse(int maxCount, const char* text, const char* separators = nullptr);
  // The token at index, or "" for an empty or unfilled entry and for any index outside 0..1023. Never null.
  const char* operator[](int index) const;
  // The count returned by the last Parse.
  int GetCount() const { return m_nCount; }
  // How many table entries the last Parse filled, empty tokens included (a trailing empty entry too).
  int GetEntryCount() const { return m_nEntries; }

 private:
  char** m_ppTokens;      // 1025 pointers into the work buffer; the first 1024 cleared before each parse
  int m_nCount;           // count returned by the last parse
  int m_nEntries;         // entries filled by the last parse
  char* m_pszSeparators;  // 10241 bytes: the current separator set
  char* m_pszWork;        // 10241 bytes: the text being parsed, cut into tokens
  char* m_pszSpare;       // 10241 bytes, zeroed, unused
};
