// The call's side of its media path: what each captured frame becomes before the RTP
// session sends it, and what becomes of the audio and telephone events the session
// receives: decoding, the jitter buffer, key tones, silence reports and playback.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/audioframe.h"
#include "media/byteorder.h"
#include "sip/call.h"

namespace quorel {
namespace {

// Sent in place of the microphone's audio while audio-in is disabled.
constexpr int16_t kComfortFrame[kCodecFrameSamples] = {
    -8, -16, 0,  -8, -8, -8, -8, 0,  -8, 0,  -8, -8, 0, 0, 0,  0,  0, 0, 0,  -8, -16, 0, -8, -8, -8, -8, 0,
    -8, 0,   0,  -8, -8, -8, 0,  0,  -8, -8, -8, -8, 0, 0, -8, -8, 0, 0, -8, 0,  0,   0, 0,  -8, 0,  0,  0,
    0,  0,   0,  -8, 0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0,  0,  0, 0, 0,  0,  0,   0, 0,  -8, -8, -8, 8,
    0,  0,   0,  -8, 0,  -8, 0,  0,  -8, 0,  -8, -8, 0, 0, 0,  0,  0, 0, 8,  0,  0,   0, 0,  0,  0,  0,  0,
    8,  0,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 8, 0,  0,  8, 0, 8,  8,  0,   0, 8,  0,  8,  0,  0,
    0,  -8,  -8, 8,  0,  0,  0,  -8, 0,  0,  0,  -8, 0, 0, 0,  0,  0, 0, 0,  0,  0,   0, 0,  0,  0};

// Received frames are decoded into this many bytes: a jitter buffer slot and two spare.
constexpr int32_t kPcmBufferBytes = TJitterBuffer::kSlotBytes + 2;
// The codecs write their payload straight into the session's packet.
static_assert(kCodecMaxPayloadBytes <= kRtpMaxPayloadBytes);

bool FollowsPeer(uint8_t PayloadType)
{
    return PayloadType == 0 || PayloadType == 3 || PayloadType == 8;
}

}  // namespace

// --- Session ---------------------------------------------------------------------------

TRtpSessionHandlers TCall::SessionHandlers()
{
    TRtpSessionHandlers handlers;
    // The call stays alive while a packet is handled; one that is going away takes none.
    handlers.HoldOwner = [this] { return std::shared_ptr<const void>(weak_from_this().lock()); };
    handlers.Audio = [this](const TRtpPacketView& Packet) { ProcessRtpAudio(Packet); };
    handlers.TelephoneEvent = [this](char Digit, bool InProgress) {
        FPrev101 = InProgress;
        if (Digit != '\0')
            MediaDigit(Digit, TDtmfWay::Event);
    };
    return handlers;
}

void TCall::HoldLocalRtpPort(TUdpPortHold Hold)
{
    FLocalRtpPort = Hold.Port();
    FRtp.HoldPort(std::move(Hold));
}

void TCall::DropRtpPortHold()
{
    FRtp.DropPortHold();
}

// --- Send path -------------------------------------------------------------------------

void TCall::SendAudioFrame(int16_t* Buffer)
{
    FRtp.SendFrame([this, Buffer](uint8_t* Payload, TRtpFrame& Frame) { return MakeFrame(Buffer, Payload, Frame); });
}

bool TCall::MakeFrame(int16_t* Buffer, uint8_t* Payload, TRtpFrame& Frame)
{
    // The codec is held for the whole frame: the receive thread may replace it meanwhile.
    const IAudioCodecPtr codec = GetAudioCodec();
    if (!codec)
        return false;  // nothing to encode with until the engine or the peer names a codec

    bool clipAudio = false;
    if (const IWavFilePtr clip = GetWavFile()) {
        if (clip->GetPosition() + kCodecFrameBytes > clip->GetSize()) {
            if (const auto handler = Handler())
                handler->NotifyWavStopped(Self());
            FStopPlayingEvent.Set();
        } else {
            uint8_t bytes[kCodecFrameBytes];
            const int32_t got = clip->Read(bytes, kCodecFrameBytes);
            if (got == kCodecFrameBytes) {
                GetSamples(Buffer, bytes, kCodecFrameSamples);
                clipAudio = true;
            }
        }
    }
    if (!GetEnableAudioIn() && !clipAudio)
        std::memcpy(Buffer, kComfortFrame, sizeof kComfortFrame);
    ProcessOutgoingFrame(Buffer);

    Frame.PayloadType = uint8_t(codec->GetPayloadType());
    Frame.PayloadSize = codec->Encode(Buffer, Payload);
    Frame.Samples = uint32_t(codec->GetFrameSize());
    // Held: the packet is made (sequence and timestamp go on) but not sent; queued
    // digits wait.
    Frame.Send = !FOnHold;
    return true;
}

void TCall::ProcessOutgoingFrame(int16_t* Buffer)
{
    {
        std::lock_guard lock(FConfLock);
        if (FConference)
            FConference->MixOutgoing(Self(), Buffer);
    }
    std::lock_guard lock(FRecLock);
    if (FRecorder)
        FRecorder->AddOutgoing(Buffer);
}

void TCall::ProcessIncomingFrame(int16_t* Buffer)
{
    {
        std::lock_guard lock(FConfLock);
        if (FConference)
            FConference->MixIncoming(Self(), Buffer);
    }
    std::lock_guard lock(FRecLock);
    if (FRecorder)
        FRecorder->AddIncoming(Buffer);
}

// --- Receive path ----------------------------------------------------------------------

void TCall::ProcessRtpAudio(const TRtpPacketView& Packet)
{
    const uint8_t payloadType = Packet.Header.PayloadType;
    IAudioCodecPtr codec = GetAudioCodec();
    if (!codec)
        return;
    if (FollowsPeer(payloadType) && payloadType != codec->GetPayloadType()) {
        IAudioCodecPtr other;
        if (CreateCodec(payloadType, other)) {
            SetAudioCodec(other);
            codec = other;
        }
    }
    if (payloadType != codec->GetPayloadType())
        return;

    alignas(int16_t) uint8_t pcmBytes[kPcmBufferBytes] = {};
    int16_t* pcm = reinterpret_cast<int16_t*>(pcmBytes);
    const int32_t length =
        std::clamp(codec->Decode(Packet.Payload, pcm, Packet.PayloadSize), 0, TJitterBuffer::kSlotBytes);
    FInBuffer.PutBuffer(pcm, length, Packet.Header.SeqNo);
    for (const char digit : FToneReceiver.Receive(pcm, size_t(length / 2)))
        MediaDigit(digit, TDtmfWay::Tone);
    if (length >= kCodecFrameBytes)
        TestSilence(pcm);

    const ISipSpeakerPtr speaker = GetSpeaker();
    if (!speaker)
        return;
    int32_t size = 0;
    while (speaker->BuffersAvailable() && FInBuffer.GetBuffer(pcmBytes, size)) {
        if (!GetEnableAudioOut())
            std::memset(pcmBytes, 0, sizeof pcmBytes);
        ProcessIncomingFrame(pcm);
        speaker->Play(pcmBytes, size);
    }
}

void TCall::MediaDigit(char Digit, TDtmfWay Way)
{
    const uint32_t now = FTicks();
    if (FDtmfDuplicates.IsNew(Digit, Way, now)) {
        FDTMFMSec = now;
        HandleDtmf(std::string(1, Digit));
    }
}

void TCall::TestSilence(const int16_t* Frame)
{
    double sum = 0;
    for (int32_t i = 0; i < kCodecFrameSamples; ++i)
        sum += double(Frame[i]) * Frame[i];
    const bool silent = std::sqrt(sum / kCodecFrameSamples) < double(FSilenceThreshold.load());
    const uint32_t now = FTicks();
    if (silent && now - FSilenceSec.load() >= FSilenceTimeout.load()) {
        if (FState == csActive)
            SilenceDetected();
        FSilenceSec = now;
    } else if (!silent) {
        FSilenceSec = now;
    }
}

}  // namespace quorel
