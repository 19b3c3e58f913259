// Text and file helpers private to the engine: field picking, the listing text of a reply, and files that
// are written whole or not at all beside their target.
// No shared state: any thread.
#pragma once

#include <string>

namespace sbEngineText {

// Field index (0-based) of text split at any of delimiters; runs of delimiters make no empty fields.
// "" when there are fewer fields.
std::string Field(const std::string& text, const char* delimiters, int index);
// text without the spaces at both ends.
std::string TrimSpaces(const std::string& text);
// The script part of a reply body: the characters between the first "<SCRIPT>" and the first "</SCRIPT>"
// after it, less the last of them ("" when nothing stands between); the whole body when either is missing.
std::string ExtractScript(const std::string& body);
// Undoes the listing escapes: backslash-n becomes a line feed, any other backslash is dropped and the
// character after it kept (a backslash at the very end stays); then every '|' is removed.
std::string UnescapeListing(const std::string& text);
// The temporary name beside a DOS path: its folder, then '~' and its name.
std::string TempBeside(const std::string& dosPath);
// Writes data to the temporary file beside dosPath (TempBeside) and returns its name; "" when it could not be
// written whole (nothing is left behind then).
std::string WriteTempBeside(const std::string& dosPath, const std::string& data);
// Writes data to a temporary file beside dosPath and renames it onto dosPath (replacing it). Returns true
// when dosPath now holds exactly data; on failure the temporary file is gone and dosPath is unchanged.
bool WriteFileWhole(const std::string& dosPath, const std::string& data);
// Renames a finished temporary file onto target, replacing it atomically (the target is never missing on the
// way); on failure (for example the target held open without delete sharing) deletes it. True on success.
bool ReplaceWithTemp(const std::string& tempPath, const std::string& target);

}  // namespace sbEngineText
