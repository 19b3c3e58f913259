// CUTStringList: a list of owned text copies, used for the reply lines of the socket client.
// Not locked: a list belongs to the object that owns it and is used by one thread at a time.
#pragma once

#include <vector>

class CUTStringList {
 public:
  CUTStringList();
  virtual ~CUTStringList();
  CUTStringList(const CUTStringList&) = delete;
  CUTStringList& operator=(const CUTStringList&) = delete;

  // Appends a copy of text (null counts as ""). Returns 0, or 1 when memory ran out (nothing appended).
  int AddString(const char* text);
  // Number of texts held.
  int GetCount() const;
  // The text at 0-based index, or null when index is out of range. Valid until the list changes.
  const char* GetString(int index) const;
  // Frees every text.
  void Clear();

 private:
  // Owned copies in order: appending, counting and reading by index take constant time, so a reply of many
  // lines is read and walked in time linear in its lines.
  std::vector<char*> m_texts;
};
