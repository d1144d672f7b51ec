// The library's log: a level filter in front of the host's log sink, and
// hex dumps of buffers.
//
// Levels (LogLevel_*, with the sink in tessel/listeners.h): a message is
// delivered when its level is at most the configured one; a message above
// it is not even formatted.
#pragma once

#include <cstdarg>

#include "platform/printf_format.h"
#include "tessel/listeners.h"
#include "tessel/types.h"

namespace tessel {

// False when already initialised (the first sink and level stay).
bool LogInit(TesselLogger* sink, u32 level);
// False when not initialised.
bool LogShutdown();
// True when a message of this level would be delivered.
bool LogEnabled(i32 level);

// Formats at most 2047 characters (longer text is cut) and hands the text to
// the sink, under the log lock. Nothing is added to the message.
void LogWrite(i32 level, const char* fmt, va_list args);

void LogFatal(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void LogError(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void LogWarn(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void LogInfo(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void LogTrace(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void LogVerbose(const char* fmt, ...) PRINTF_FORMAT(1, 2);

// A hex dump of the buffer when the configured level is 7 or more.
void LogDump(const void* data, u64 size);
// Builds the dump text and passes it straight to the sink (no level test).
// Dropped when no sink is set.
void FormatHexDump(const u8* data, u64 size);

}  // namespace tessel
