// Process-wide network statistics: counters updated by the channels and the
// decoder, read as a copy, and the server's version text.
#pragma once

#include <string>

#include "tessel/types.h"

namespace tessel {

struct NetStatistics {
  u64 sentBytes = 0;
  u64 decompressedBytes = 0;
  u64 receivedBytes = 0;
  u64 receivedPackets = 0;
  u64 sentPackets = 0;
  i64 openConnections = 0;
  i64 secureConnections = 0;
  u64 lastTradeTime = 0;
  double msSinceHeartbeatMark = 0.0;
  char text[32] = {};  // at most 29 characters, zero-terminated

  // Each update is an atomic add of its own (relaxed: a counter orders
  // nothing else) and returns the new value.
  static i64 AddConnection(i32 delta);
  static i64 AddSecureConnection(i32 delta);
  static u64 AddSentBytes(u64 n);
  static u64 AddReceivedBytes(u64 n);
  static u64 AddSentPackets(u64 n);
  static u64 AddReceivedPackets(u64 n);
  static u64 AddDecompressedBytes(u64 n);

  // A copy of the whole block. Each counter is read on its own, so counters
  // moving meanwhile need not agree with each other; the last trade time,
  // its heartbeat distance and the text are read together.
  static NetStatistics Snapshot();

  // True, and the mark moves to now, when more than ms have passed since
  // the heartbeat mark (0 at process start).
  static bool PeriodElapsed(double ms);
  static void SetLastTradeTime(u64 time);
  // Keeps the first 29 characters.
  static void SetText(const std::string& text);
  // Zeroes the block; the heartbeat mark stays.
  static void Reset();
};

}  // namespace tessel
