// Resource texts, message boxes and the library-wide "caught exception" notice of the tool library.
// CX_TEXT keeps its ring of text slots per thread; CX_MSG, CX_QUESTION and the exception notice may be called
// from any thread.
#pragma once

#include "platform/wintypes.h"

// String ids of the tool library's own string table.
#define IDS_CXTOOLS_COMPANY 57344           // "Skybin, Inc.": the caption of every message box
#define IDS_CXTOOLS_VERSION_BETA 60003      // "Version %lu.%lu Beta %lu (Build %lu)"
#define IDS_CXTOOLS_VERSION 60004           // "Version %lu.%02.2d"
#define IDS_CXTOOLS_HELPFILE 60009          // "cxTools.hlp"
#define IDS_CXTOOLS_ABOUT_SERVICE 60011     // paragraph presenting the service, ends with its web address
#define IDS_CXTOOLS_ABOUT_PARTNERS 60012    // second paragraph, ends with the partners' web address
#define IDS_CXTOOLS_EXCEPTION 60020         // "Caught Exception in File %s, Line %d\n\n"
#define IDS_CXTOOLS_PASSWORD_REFUSED 60021  // why a password cannot be stored

// Size of each CX_TEXT slot; longer strings are cut at a character boundary.
#define CX_TEXT_SLOT_SIZE 2048

// The module handle of the tool library itself (for CX_TEXT of the library's own strings).
HINSTANCE CXTOOLS_GetInstance();

// Loads string id of module into the next of ten slots and returns it (never null; "" when the module has no
// such string). Slots are used 1, 2, ..., 9, 0, 1, ...: a text is overwritten ten calls later on the same
// thread, so a caller that keeps it copies it. Each thread has its own ring.
const char* CX_TEXT(HINSTANCE module, UINT id);

// Shows text in a message box owned by the active window, caption "Skybin, Inc.", with flags | MB_TOPMOST.
// Returns the button pressed.
int CX_MSG(const char* text, UINT flags);

// As CX_MSG, with flags | MB_ICONQUESTION instead of the topmost flag. Returns the button pressed.
int CX_QUESTION(const char* text, UINT flags);

// Shows "Caught Exception in File %s, Line %d\n\n" through CX_MSG with the base name of file and the line.
// Used by every catch-all handler of an exported function or thread body. Never throws.
void CXTOOLS_CaughtException(const char* file, int line);

#define CX_CAUGHT_EXCEPTION() CXTOOLS_CaughtException(__FILE__, __LINE__)
