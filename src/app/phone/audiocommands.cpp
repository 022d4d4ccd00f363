// The audio page of the main window: the three device lists, filled at start-up, and the
// lookups that turn a chosen name into a device number when a call starts or the ring plays.
#include <QComboBox>

#include "app/phone/frames.h"
#include "app/phone/mainform.h"

namespace quorel {

void TMainForm::FillDeviceLists()
{
    auto fill = [](QComboBox* List, const std::shared_ptr<IWaveDeviceList>& Devices) {
        List->clear();
        List->addItem("Default", -1);
        for (int32_t i = 0; i < Devices->GetCount(); ++i)
            List->addItem(QString::fromStdString(Devices->GetDevice(i)->GetName()), i);
        List->setCurrentIndex(0);
    };
    fill(FAudioFrm->waveOutDevice, FSipClient.GetWaveOutDeviceList());
    fill(FAudioFrm->waveInDevice, FSipClient.GetWaveInDeviceList());
    fill(FAudioFrm->waveRingDevice, FSipClient.GetWaveOutDeviceList());
}

namespace {

// The number of the first device, as the back end lists them now, named Name; -1 for none.
int32_t DeviceNumber(const std::shared_ptr<IWaveDeviceList>& Devices, const QString& Name)
{
    const std::string name = Name.toStdString();
    for (int32_t i = 0; i < Devices->GetCount(); ++i)
        if (Devices->GetDevice(i)->GetName() == name)
            return i;
    return -1;
}

}  // namespace

int32_t TMainForm::CaptureDeviceNumber()
{
    return DeviceNumber(FSipClient.GetWaveInDeviceList(), FAudioFrm->waveInDevice->currentText());
}

int32_t TMainForm::PlaybackDeviceNumber()
{
    return DeviceNumber(FSipClient.GetWaveOutDeviceList(), FAudioFrm->waveOutDevice->currentText());
}

int32_t TMainForm::RingDeviceNumber()
{
    return DeviceNumber(FSipClient.GetWaveOutDeviceList(), FAudioFrm->waveRingDevice->currentText());
}

}  // namespace quorel
