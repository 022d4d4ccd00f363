/*
 * Builds the lists of input and output sound devices, one TWaveDevice for each index the system
 * counts, named from that index.
 */
#include "client/devicelists.h"

#include "media/wavedevice.h"

namespace quorel {

namespace {

std::vector<IWaveDevicePtr> MakeDevices(int32_t Count, std::string (*NameOf)(int32_t))
{
    std::vector<IWaveDevicePtr> devices;
    for (int32_t i = 0; i < Count; ++i) {
        auto device = std::make_shared<TWaveDevice>();
        device->SetName(NameOf(i));
        devices.push_back(device);
    }
    return devices;
}

}  // namespace

IWaveDevicePtr TWaveDeviceList::GetDevice(int32_t Index)
{
    // An index outside the list, negative or too large, gives null rather than failing.
    if (Index < 0 || size_t(Index) >= FList.size())
        return nullptr;
    return FList[size_t(Index)];
}

TWaveInDeviceList::TWaveInDeviceList()
{
    FList = MakeDevices(WaveInGetNumDevs(), WaveInGetDevName);
}

TWaveOutDeviceList::TWaveOutDeviceList()
{
    FList = MakeDevices(WaveOutGetNumDevs(), WaveOutGetDevName);
}

}  // namespace quorel
