// An ordered list of counted references with a reentrant lock of its own: the shape the
// engine's account and call lists share. The list holds one reference to each element;
// a removed element is released after the lock is given up, so its destruction never
// runs under the list lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorel {

template <class T>
class TRefList {
public:
    using TPtr = std::shared_ptr<T>;

    void Lock() { FCriticalSection.lock(); }
    void Unlock() { FCriticalSection.unlock(); }

    int32_t Count()
    {
        std::lock_guard lock(FCriticalSection);
        return int32_t(FList.size());
    }

    // A copy of the list, taken under its lock.
    std::vector<TPtr> Snapshot()
    {
        std::lock_guard lock(FCriticalSection);
        return FList;
    }

    void Clear()
    {
        std::vector<TPtr> dropped;
        std::lock_guard lock(FCriticalSection);
        dropped.swap(FList);
    }

protected:
    void Add(const TPtr& Item)
    {
        std::lock_guard lock(FCriticalSection);
        FList.push_back(Item);
    }

    // Removes the first occurrence; false, and nothing done, when Item is not listed.
    bool Del(const TPtr& Item)
    {
        TPtr released;
        std::lock_guard lock(FCriticalSection);
        const auto it = std::find(FList.begin(), FList.end(), Item);
        if (it == FList.end())
            return false;
        released = std::move(*it);
        FList.erase(it);
        return true;
    }

    // Null for an index outside the list.
    TPtr Get(int32_t Index)
    {
        std::lock_guard lock(FCriticalSection);
        if (Index < 0 || size_t(Index) >= FList.size())
            return nullptr;
        return FList[size_t(Index)];
    }

    std::recursive_mutex FCriticalSection;
    std::vector<TPtr> FList;
};

}  // namespace quorel
