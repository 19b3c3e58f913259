// The multiple-provider router inside skybind: serves the router calls of other processes (platform/wnet.h) on
// the Unix socket in the run folder by calling the provider's entry points. Threading: one accepting thread and
// one thread per connection; message boxes raised while a connection's call runs are sent to that caller.
#pragma once

#include <string>
#include <vector>

namespace skybind {

class Router {
 public:
  // The one router of this process (never destroyed: connection threads may outlive main's scope).
  static Router& Instance();

  // Binds the socket (mode 0600, a stale one is replaced: the caller holds the single-instance lock) and starts
  // accepting; installs the message presenter that forwards message boxes to the caller. False with *error set
  // when the socket cannot be made.
  bool Start(std::string* error);
  // Stops accepting and removes the socket, ends idle connections and waits at most milliseconds for calls in
  // progress; true when every connection thread has ended.
  bool Stop(unsigned milliseconds);

 private:
  Router() = default;
  void _acceptLoop();
  void _serveConnection(int fd);
};

// The site cache folder of a redirection (<cache root><share lower-case>\) under the current application
// settings, "" when it cannot be named.
std::string SiteCacheFolder(const std::string& remoteName);
// The unsynced copies of a redirection: the lines of '~pending' in its site cache folder (a drive path, then
// tab-separated fields). Empty when there are none.
std::vector<std::string> UnsyncedCopies(const std::string& remoteName);

}  // namespace skybind
