// Resource texts, message boxes and the tool library's string table.
// The CX_TEXT ring is per thread, so texts handed out on one thread are never overwritten by another.
#include "cxTools/cxText.h"

#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/ui.h"

namespace {

const platform::StringResource kStrings[] = {
    {IDS_CXTOOLS_COMPANY, "Skybin, Inc."},
    {IDS_CXTOOLS_VERSION_BETA, "Version %lu.%lu Beta %lu (Build %lu)"},
    {IDS_CXTOOLS_VERSION, "Version %lu.%02.2d"},
    {IDS_CXTOOLS_HELPFILE, "cxTools.hlp"},
    {IDS_CXTOOLS_ABOUT_SERVICE,
     "Skybin gives you free storage on the web that works like any other drive on your computer: open, save, "
     "rename and organise your files from every program, at home, at work or on the road. Find out more at "
     "https://www.skybin.example"},
    {IDS_CXTOOLS_ABOUT_PARTNERS,
     "Skybin works with partners who build on your web drive, from photo albums to shared team folders and "
     "automatic backups. See what they offer at https://www.skybin.example/partners"},
    {IDS_CXTOOLS_EXCEPTION, "Caught Exception in File %s, Line %d\n\n"},
    {IDS_CXTOOLS_PASSWORD_REFUSED,
     "The password cannot be stored: it is longer than 130 characters or contains a character that cannot be "
     "kept."},
};

}  // namespace

SKYBIN_STRING_TABLE(kStrings)

HINSTANCE CXTOOLS_GetInstance() { return ModuleFromAddress(reinterpret_cast<const void*>(&kStrings)); }

const char* CX_TEXT(HINSTANCE module, UINT id) {
  thread_local char slots[10][CX_TEXT_SLOT_SIZE];
  thread_local int position = 0;
  position = (position + 1) % 10;
  char* slot = slots[position];
  slot[0] = '\0';
  if (LoadStringA(module, id, slot, CX_TEXT_SLOT_SIZE) <= 0) slot[0] = '\0';
  return slot;
}

namespace {

// The caption is loaded into the caller's frame rather than a CX_TEXT slot: message boxes are also shown by
// catch-all handlers of worker threads.
int _cxMessageBox(const char* text, UINT flags) {
  char caption[256];
  if (LoadStringA(CXTOOLS_GetInstance(), IDS_CXTOOLS_COMPANY, caption, sizeof caption) <= 0) caption[0] = '\0';
  return MessageBoxA(GetActiveWindow(), text ? text : "", caption, flags);
}

}  // namespace

int CX_MSG(const char* text, UINT flags) { return _cxMessageBox(text, flags | MB_TOPMOST); }

int CX_QUESTION(const char* text, UINT flags) { return _cxMessageBox(text, flags | MB_ICONQUESTION); }

void CXTOOLS_CaughtException(const char* file, int line) {
  try {
    const char* base = file ? file : "";
    for (const char* p = base; *p; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    char format[128];
    if (LoadStringA(CXTOOLS_GetInstance(), IDS_CXTOOLS_EXCEPTION, format, sizeof format) <= 0) return;
    char text[512];
    std::snprintf(text, sizeof text, format, base, line);
    CX_MSG(text, MB_OK | MB_ICONSTOP);
  } catch (...) {
    // The notice of an exception must never raise another one.
  }
}
