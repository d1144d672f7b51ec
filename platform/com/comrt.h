// The whole component runtime in one include: types, interfaces, BSTRs,
// VARIANTs, the interface holder ComPtr, error information, the registry,
// activation, shell folders and DATE conversions. Link the shared library
// `comrt` (libcomrt.so); on Windows the target `comrt` is the small static
// library of helpers over the system's COM.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/com_interfaces.h"
#include "platform/com/com_ptr.h"
#include "platform/com/com_time.h"
#include "platform/com/com_types.h"
#include "platform/com/error_info.h"
#include "platform/com/registry.h"
#include "platform/com/shell_folders.h"
#include "platform/com/variant.h"
