// ComPtr: which operations take, hand on and give back references.
#include "platform/com/com_ptr.h"

#include <utility>

#include <gtest/gtest.h>

#include "platform/com/com_interfaces.h"

namespace {

using comrt::ComPtr;

// Counts references; on its last Release it records what `watched` held
// at that moment (the holder's state while code of the object runs).
class Counted : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    if (--refs == 0 && watched) seenAtRelease = watched->get();
    return refs;
  }
  ULONG refs = 1;
  ComPtr<IUnknown>* watched = nullptr;
  IUnknown* seenAtRelease = reinterpret_cast<IUnknown*>(1);
};

TEST(ComPtrTest, CopyTakesMoveHandsOnAndTheHolderGivesBack) {
  Counted object;
  {
    ComPtr<IUnknown> adopted(&object);  // the caller's reference
    EXPECT_EQ(object.refs, 1u);
    {
      ComPtr<IUnknown> copy(adopted);
      EXPECT_EQ(object.refs, 2u);
      ComPtr<IUnknown> assigned;
      assigned = copy;
      EXPECT_EQ(object.refs, 3u);
      ComPtr<IUnknown> moved(std::move(copy));
      EXPECT_FALSE(copy);
      EXPECT_EQ(moved.get(), &object);
      EXPECT_EQ(object.refs, 3u);
      assigned = std::move(moved);
      EXPECT_FALSE(moved);
      EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);
    IUnknown* handed = adopted.Detach();
    EXPECT_EQ(handed, &object);
    EXPECT_FALSE(adopted);
    adopted.Attach(handed);
    auto shared = ComPtr<IUnknown>::Share(&object);
    EXPECT_EQ(object.refs, 2u);
    ComPtr<IUnknown> asked;
    ASSERT_EQ(object.QueryInterface(IID_IUnknown, asked.ReceiveVoid()), S_OK);
    EXPECT_EQ(object.refs, 3u);
    EXPECT_EQ(asked.Receive(), reinterpret_cast<IUnknown**>(&asked));  // lets go of what it held
    EXPECT_EQ(object.refs, 2u);
  }
  EXPECT_EQ(object.refs, 0u);
}

// The last Release may run code that reads the holder: it already holds
// the new pointer (or none), never the one being released.
TEST(ComPtrTest, ReleasesTheOldPointerAfterHoldingTheNewOne) {
  Counted next;
  struct Case {
    const char* name;
    void (*replace)(ComPtr<IUnknown>& holder, IUnknown* next);
    bool holdsNext;
  };
  const Case cases[] = {
      {"copy", [](ComPtr<IUnknown>& h, IUnknown* n) { h = ComPtr<IUnknown>::Share(n); }, true},
      {"move", [](ComPtr<IUnknown>& h, IUnknown* n) { h = ComPtr<IUnknown>(ComPtr<IUnknown>::Share(n)); }, true},
      {"attach", [](ComPtr<IUnknown>& h, IUnknown* n) { n->AddRef(), h.Attach(n); }, true},
      {"reset", [](ComPtr<IUnknown>& h, IUnknown*) { h.Reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted old;
    ComPtr<IUnknown> holder(&old);
    old.watched = &holder;
    c.replace(holder, &next);
    EXPECT_EQ(old.refs, 0u);
    EXPECT_EQ(old.seenAtRelease, c.holdsNext ? static_cast<IUnknown*>(&next) : nullptr);
  }
  EXPECT_EQ(next.refs, 1u);
}

}  // namespace
