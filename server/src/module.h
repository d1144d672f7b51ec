// The module: its lock count, the class factory of KvServer and what
// registration writes into the registry.
#pragma once

#include <string>

#include "platform/com/com_interfaces.h"

namespace quarnet4::module {

// Live objects, server locks and class-factory references held by clients.
void Lock();
void Unlock();
long LockCount();

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow();

// Under HKEY_CURRENT_USER\Software\Classes once per-user registration was
// switched on, else under HKEY_LOCAL_MACHINE\Software\Classes.
HRESULT Register();
HRESULT Unregister();
HRESULT Install(BOOL install, const OLECHAR* commandLine);
bool PerUserRegistration();

// The absolute path of the loaded module.
std::string ModulePath();

}  // namespace quarnet4::module
