// Scoped Lock/Unlock for the stack's objects that expose them by those names (accounts,
// calls, the lists), so that an exception never leaves one locked.
#pragma once

namespace quorel {

template <class T>
class TLockGuard {
public:
    explicit TLockGuard(T& AObject) : FObject(AObject) { FObject.Lock(); }
    ~TLockGuard() { FObject.Unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    T& FObject;
};

}  // namespace quorel
