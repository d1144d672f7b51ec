/*
 * Counts the bytes handed out by the replaced global operator new and delete. Each block comes
 * from malloc with a header in front that holds the requested size. g_live rises by that size on
 * allocation and falls by the stored size on release, and LiveHeapBytes reads it. The throwing
 * forms raise std::bad_alloc when malloc fails; the nothrow forms return null.
 */
#include "live_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Relaxed ordering is enough, since the counter is only a running total with no other memory
// ordered against it.
std::atomic<int64_t> g_live{0};

// Each block carries its size in front, in a header that keeps the
// alignment of the default operator new.
constexpr size_t kHeader = alignof(std::max_align_t);

// With a 16-byte header, a request of 10 bytes mallocs 26, stores 10 at the block start and
// returns the block plus 16.
void* Allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) return nullptr;
  *static_cast<size_t*>(block) = size;
  g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

void Free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

void* AllocateOrThrow(size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace soak {

int64_t LiveHeapBytes() { return g_live.load(std::memory_order_relaxed); }

}  // namespace soak

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
// The size argument is ignored; the size stored in the header is what is subtracted.
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
