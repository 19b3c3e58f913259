// CUTStringList: a list of owned text copies.
// Not locked: one thread at a time.
#include "CUTStringList.h"

#include <cstdlib>
#include <cstring>
#include <new>

CUTStringList::CUTStringList() {}

CUTStringList::~CUTStringList() { Clear(); }

int CUTStringList::AddString(const char* text) {
  if (!text) text = "";
  size_t length = std::strlen(text);
  // The extra byte takes the terminating NUL, which the copy below moves along with the text.
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return 1;
  std::memcpy(copy, text, length + 1);
  try {
    // Growing the vector may throw. Until push_back succeeds the list does not own the copy, so
    // the handler must free it; the vector itself is unchanged then.
    m_texts.push_back(copy);
  } catch (const std::bad_alloc&) {
    std::free(copy);
    return 1;
  }
  return 0;
}

int CUTStringList::GetCount() const { return static_cast<int>(m_texts.size()); }

const char* CUTStringList::GetString(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_texts.size()) return nullptr;
  return m_texts[static_cast<size_t>(index)];
}

void CUTStringList::Clear() {
  // The copies come from malloc, so they must go back through free, not delete.
  for (char* text : m_texts) std::free(text);
  m_texts.clear();
}
