// ComPtr<T>: one counted reference to a COM interface, released when the
// holder goes.
//
// Ownership: constructing from a raw pointer (or Attach) adopts a reference
// the caller already holds, as an out-parameter hands one over; copying
// takes a new one (AddRef); moving hands the reference on and leaves the
// source empty; Reset, reassignment and the destructor Release it. Receive
// and ReceiveVoid let go of what is held and give the address to fill, for
// calls such as QueryInterface; Detach hands the reference to the caller.
//
//   ComPtr<IConnectionPoint> point;
//   if (SUCCEEDED(container->FindConnectionPoint(iid, point.Receive()))) point->Advise(sink, &cookie);
//
// Not thread-safe: one holder is used by one thread at a time, as with any
// value; the counts it keeps are the object's own.
#pragma once

#include <cstddef>
#include <utility>

namespace comrt {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adopts `p`: no AddRef.
  explicit ComPtr(T* p) : p_(p) {}
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComPtr& operator=(const ComPtr& other) {
    ComPtr copy(other);
    Swap(copy);
    return *this;
  }
  // Both assignments hold the new pointer before the old one is released,
  // so a Release that runs code reading this holder sees the new value.
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      ComPtr taken(std::move(other));
      Swap(taken);
    }
    return *this;
  }
  ~ComPtr() { Reset(); }

  // A new reference to `p` (AddRef), for a pointer the caller keeps.
  static ComPtr Share(T* p) {
    if (p) p->AddRef();
    return ComPtr(p);
  }

  // Empties the holder first, then releases what it held.
  void Reset() {
    T* old = p_;
    p_ = nullptr;
    if (old) old->Release();
  }
  // Adopts `p`, then lets go of what was held.
  void Attach(T* p) {
    T* old = p_;
    p_ = p;
    if (old) old->Release();
  }
  // Hands the reference to the caller; the holder is empty after.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

 private:
  T* p_ = nullptr;
};

}  // namespace comrt
