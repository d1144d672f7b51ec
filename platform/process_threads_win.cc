/*
 * Takes a snapshot of every thread in the system and keeps those owned by this process.
 */
#include "platform/process_threads.h"

#include <windows.h>
// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

namespace platform {

bool ProcessThreadIds(std::vector<uint32_t>* ids) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  ids->clear();
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry{};
  // dwSize must be set before Thread32First, which checks it against the structure it expects.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ids->push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  return true;
}

}  // namespace platform
