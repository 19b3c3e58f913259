// skybind's log: timestamped lines on standard error (the log file in the run folder when the platform layer
// started skybind). Threading: safe from any thread (one write per line).
#pragma once

namespace skybind {

// Writes one line "YYYY-mm-dd HH:MM:SS skybind: <text>" (printf-style, at most 2047 characters of text).
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace skybind

#define SB_LOG(...) ::skybind::LogLine(__VA_ARGS__)
