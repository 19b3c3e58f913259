// The record of the bytes each account's files hold, kept beside the accounts so that a listing or an upload never
// counts the account's files. Threading: any thread.
#pragma once

#include <cstdint>

namespace sbServer {

class UsageLedger {
 public:
  virtual ~UsageLedger() = default;
  // The recorded bytes of the account; false when none are recorded (a new account, a root from an older version,
  // or a run that ended without recording all of its changes): the caller then counts the files and records them.
  virtual bool LoadUsage(int64_t account, uint64_t& bytes) = 0;
  // Records the bytes the account holds now.
  virtual void StoreUsage(int64_t account, uint64_t bytes) = 0;
};

}  // namespace sbServer
