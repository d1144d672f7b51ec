// The content of the type library QuarNET4Lib 1.0, as the server itself
// needs it: for each interface its members with their DISPIDs, parameter
// names and automation types, and the coclass with its interfaces.
// IDispatch::GetIDsOfNames and Invoke of the two dual interfaces are served
// from it, the type information objects (type_info.h) describe all of it,
// and the event interface's table documents what each Fire_ operation
// sends.
#pragma once

#include <cstdint>

#include "platform/com/com_interfaces.h"

namespace quarnet4::typelib {

enum class Direction : uint8_t {
  In,
  Out,     // [out]: the caller passes a VT_BYREF argument
  RetVal,  // [out, retval]: comes back in the result VARIANT, no argument
};

struct ParamDesc {
  const char* name;
  VARTYPE vt;  // VT_BSTR, VT_I4 (long and enumerations), VT_I1, VT_UI2, VT_INT, VT_R8, VT_DATE, VT_BOOL
  Direction direction;
};

struct MemberDesc;

// Converts the arguments, calls the method through the interface's table
// and stores the outputs. `iface` is the dual interface the member belongs
// to; args[i] is the argument of parameter i (null for a retval). Returns
// an argument error (with *badParam) before any call, else S_OK with the
// method's own result in *methodResult.
using InvokeFn = HRESULT (*)(void* iface, const MemberDesc& member, VARIANT** args, VARIANT* result,
                             uint32_t* badParam, HRESULT* methodResult);

struct MemberDesc {
  const char* name;
  DISPID dispid;
  const ParamDesc* params;
  uint32_t paramCount;
  InvokeFn invoke;  // null for events
};

// No member has more parameters than this.
inline constexpr uint32_t kMaxParams = 24;

struct InterfaceDesc {
  const char* name;
  const IID* iid;
  const char* helpString;
  const MemberDesc* members;
  uint32_t memberCount;
  bool dual;  // else a pure dispatch interface
};

// An interface of the coclass with its IMPLTYPEFLAG_ bits.
struct ImplementedInterface {
  const InterfaceDesc* iface;
  INT flags;
};

struct CoClassDesc {
  const char* name;
  const CLSID* clsid;
  const char* helpString;
  const ImplementedInterface* interfaces;
  uint32_t interfaceCount;
};

inline constexpr const char* kLibraryName = "QuarNET4Lib";
inline constexpr const char* kLibraryHelpString = "QuarNet 4 Type Library";
inline constexpr const char* kLibraryVersion = "1.0";

extern const InterfaceDesc kIKvServer;
extern const InterfaceDesc kIQuarNetVersion;
extern const InterfaceDesc kIKvClient;
// KvServer: IKvServer (default), _IKvClient (default source),
// IQuarNetVersion.
extern const CoClassDesc kKvServerClass;

// Names compare without regard to ASCII case, as automation looks them up.
bool SameName(const OLECHAR* name, const char* ascii);

// Null when unknown.
const MemberDesc* FindMember(const InterfaceDesc& iface, const OLECHAR* name);
const MemberDesc* FindMember(const InterfaceDesc& iface, DISPID dispid);

// Number of arguments a caller passes: the parameters that are not retval.
uint32_t ArgumentCount(const MemberDesc& member);

}  // namespace quarnet4::typelib
