// The open device of a device thread, shared with the thread's owner so that the owner
// can stop it: the thread attaches the device it opened, the owner terminates, whichever
// comes first.
#pragma once

#include <memory>
#include <mutex>

namespace quorel {

template <class TDevice>
class TDeviceSlot {
public:
    // Keeps Device and gives it back for use; null when Terminate came first (the device
    // is then closed at once).
    TDevice* Attach(std::unique_ptr<TDevice> Device)
    {
        std::lock_guard lock(FLock);
        if (FTerminated)
            return nullptr;
        FDevice = std::move(Device);
        return FDevice.get();
    }

    // Marks the slot terminated and stops the attached device, which wakes its thread.
    void Terminate()
    {
        std::lock_guard lock(FLock);
        FTerminated = true;
        if (FDevice)
            FDevice->Stop();
    }

private:
    std::mutex FLock;
    bool FTerminated = false;
    std::unique_ptr<TDevice> FDevice;
};

}  // namespace quorel
