// IQuarNetVersion: the versions of the server and of the client library.
// Not provided yet: the methods answer E_NOTIMPL.
#include "kv_server.h"

HRESULT KvServer::GetServerVersionString(BSTR*) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetServerVersion(INT*, INT*, INT*, INT*) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetKvClientVersionString(BSTR*) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetKvClientVersion(INT*, INT*, INT*, INT*) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
