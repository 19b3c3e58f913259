// Modules and programs. Programs start with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

// The module handle (load base) of the library or program containing address; null when none does.
// A null address names the program itself.
HMODULE ModuleFromAddress(const void* address);
// GetModuleFileNameA: the DOS path (Z:\...) of the module's file; module null is the program itself.
// Returns the length written, or 0 (last error 122 when the buffer is short: nothing is cut).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// LoadLibraryA: loads the library at a DOS path (Z:\... or any drive) and returns its module handle (the same
// handle ModuleFromAddress gives for an address inside it); each load is matched by one FreeLibrary. Null with
// ERROR_MOD_NOT_FOUND (126) when it cannot be loaded.
HMODULE LoadLibraryA(LPCSTR dosPath);
// GetProcAddress: the address of an exported name of a module LoadLibraryA loaded; null with
// ERROR_PROC_NOT_FOUND (127), or ERROR_INVALID_HANDLE for a module it did not load.
void* GetProcAddress(HMODULE module, LPCSTR name);
// FreeLibrary: drops one load of the module (the library stays while other loads hold it). FALSE for a module
// LoadLibraryA did not load.
BOOL FreeLibrary(HMODULE module);
// Starts a program. When the whole command names an existing file it runs with no arguments; otherwise it is
// split by the Windows command-line rules. Returns a value above 31 on success, else 2 (not found) or 0.
UINT WinExec(LPCSTR commandLine, UINT show);
// verb null or "open": a program runs with parameters (split by the Windows rules); a document, folder or web
// address opens with xdg-open; "EXPLORER.EXE" with a drive path opens the file manager on that folder.
// Returns a value above 32 on success, else 2 (not found), 3 (path not found) or 31 (no association).
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show);

namespace platform {

// Splits a command line by the Windows rules (quotes group; backslashes before a quote escape it).
void SplitCommandLine(const char* commandLine, std::vector<std::string>& arguments);

}  // namespace platform
