// CUTStringList: a singly linked list of owned text copies.
// Not locked: one thread at a time.
#include "CUTStringList.h"

#include <cstdlib>
#include <cstring>

CUTStringList::CUTStringList() : m_pHead(nullptr) {}

CUTStringList::~CUTStringList() { Clear(); }

int CUTStringList::AddString(const char* text) {
  if (!text) text = "";
  Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
  if (!node) return 1;
  size_t length = std::strlen(text);
  node->m_pszText = static_cast<char*>(std::malloc(length + 1));
  if (!node->m_pszText) {
    std::free(node);
    return 1;
  }
  std::memcpy(node->m_pszText, text, length + 1);
  node->m_pNext = nullptr;
  Node** tail = &m_pHead;
  while (*tail) tail = &(*tail)->m_pNext;
  *tail = node;
  return 0;
}

int CUTStringList::GetCount() const {
  int count = 0;
  for (Node* node = m_pHead; node; node = node->m_pNext) ++count;
  return count;
}

const char* CUTStringList::GetString(int index) const {
  if (index < 0) return nullptr;
  for (Node* node = m_pHead; node; node = node->m_pNext) {
    if (index-- == 0) return node->m_pszText;
  }
  return nullptr;
}

void CUTStringList::Clear() {
  while (m_pHead) {
    Node* next = m_pHead->m_pNext;
    std::free(m_pHead->m_pszText);
    std::free(m_pHead);
    m_pHead = next;
  }
}
