// The sound devices present when a list is made, in device-number order: a device's index
// is the number that AddCall takes as InDevice or OutDevice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorel {

class IWaveDevice {
public:
    virtual ~IWaveDevice() = default;
    virtual std::string GetName() = 0;
    virtual void SetName(const std::string& Value) = 0;
};
using IWaveDevicePtr = std::shared_ptr<IWaveDevice>;

// Capture and playback lists share one interface.
class IWaveDeviceList {
public:
    virtual ~IWaveDeviceList() = default;
    // Null for an index outside the list.
    virtual IWaveDevicePtr GetDevice(int32_t Index) = 0;
    virtual int32_t GetCount() = 0;
};
using IWaveInDeviceList = IWaveDeviceList;
using IWaveOutDeviceList = IWaveDeviceList;
using IWaveInDeviceListPtr = std::shared_ptr<IWaveInDeviceList>;
using IWaveOutDeviceListPtr = std::shared_ptr<IWaveOutDeviceList>;

class TWaveDevice : public IWaveDevice {
public:
    std::string GetName() override { return FName; }
    void SetName(const std::string& Value) override { FName = Value; }

private:
    std::string FName;
};
using TWaveInDevice = TWaveDevice;
using TWaveOutDevice = TWaveDevice;

class TWaveDeviceList : public IWaveDeviceList {
public:
    IWaveDevicePtr GetDevice(int32_t Index) override;
    int32_t GetCount() override { return int32_t(FList.size()); }

protected:
    std::vector<IWaveDevicePtr> FList;
};

// The capture devices of the process's audio back end.
class TWaveInDeviceList : public TWaveDeviceList {
public:
    TWaveInDeviceList();
};

// The playback devices of the process's audio back end.
class TWaveOutDeviceList : public TWaveDeviceList {
public:
    TWaveOutDeviceList();
};

}  // namespace quorel
