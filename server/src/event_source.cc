/*
 * Helpers behind the event source: a per-sink string copy for event arguments, logging of a failed
 * delivery, days to expiry, and a locked array of advised sinks. Cookies are the slot index plus
 * one, so 0 never names a sink. Remove never shrinks the array, so the cookies of other sinks keep
 * naming their slots.
 */
#include "event_source.h"

namespace quarnet4::events {

void Put(VARIANT& v, const Bstr& a) {
  BSTR copy = nullptr;
  // A null BSTR stays null; any other is copied at its full stored length, embedded nulls
  // included.
  if (a.value) {
    copy = SysAllocStringLen(a.value, SysStringLen(a.value));
    if (!copy) throw std::bad_alloc();
  }
  v.vt = VT_BSTR;
  v.bstrVal = copy;
}

void LogComError(HRESULT hr) {
  if (hr >= 0) return;
  std::string description;
  std::string source;
  comrt::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Receive()) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text))) description = comrt::BstrToAnsi(text);
    SysFreeString(text);
    text = nullptr;
    if (SUCCEEDED(info->GetSource(&text))) source = comrt::BstrToAnsi(text);
    SysFreeString(text);
  }
  Utils::Logger::Error("COM: %s, %s, source %s", description.c_str(), comrt::HResultText(hr).c_str(),
                       source.c_str());
}

double DaysBeforeExpiry(DATE expiry) {
  // For example, an expiry of 10.5 against a today of 10.0 gives 0.5 days.
  if (expiry == 0.0) return -1.0;
  SYSTEMTIME now;
  GetSystemTime(&now);
  DATE today = 0;
  // A failed clock conversion reports 0.0, the same as expired.
  if (!SystemTimeToVariantTime(&now, &today)) return 0.0;
  double days = expiry - today;
  return days < 0 ? 0.0 : days;
}

SinkArray::~SinkArray() { ReleaseAll(); }

void SinkArray::ReleaseAll() {
  std::vector<comrt::ComPtr<IUnknown>> sinks;
  {
    platform::RecursiveMutexLock guard(lock_);
    // The local vector dies after the guard, so each Release, which may run client code, happens
    // unlocked.
    sinks.swap(slots_);
  }
  // Released here, outside the lock.
}

DWORD SinkArray::Add(const comrt::ComPtr<IUnknown>& sink) {
  platform::RecursiveMutexLock guard(lock_);
  // An empty slot is reused: after removing cookie 2 of three, the next Add returns 2.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = sink;
      return static_cast<DWORD>(i + 1);
    }
  }
  // Keeps the returned size within a DWORD without reaching 0.
  if (slots_.size() >= 0xFFFFFFFEu) return 0;
  try {
    slots_.push_back(sink);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return static_cast<DWORD>(slots_.size());
}

comrt::ComPtr<IUnknown> SinkArray::Remove(DWORD cookie) {
  platform::RecursiveMutexLock guard(lock_);
  if (cookie == 0 || cookie > slots_.size()) return nullptr;
  return std::move(slots_[cookie - 1]);
}

size_t SinkArray::Size() {
  platform::RecursiveMutexLock guard(lock_);
  return slots_.size();
}

comrt::ComPtr<IUnknown> SinkArray::Take(size_t index) {
  platform::RecursiveMutexLock guard(lock_);
  if (index >= slots_.size()) return nullptr;
  return slots_[index];
}

std::vector<CONNECTDATA> SinkArray::Snapshot() {
  platform::RecursiveMutexLock guard(lock_);
  std::vector<CONNECTDATA> out;
  out.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    // Each CONNECTDATA carries its own reference for the receiver to release.
    slots_[i]->AddRef();
    out.push_back(CONNECTDATA{slots_[i].get(), static_cast<DWORD>(i + 1)});
  }
  return out;
}

}  // namespace quarnet4::events
