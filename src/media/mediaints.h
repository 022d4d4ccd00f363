// The interfaces of the media objects a call refers to (capture, playback, conference,
// recorder) and IMediaCall, the part of a call those objects see. The SIP layer's call
// implements IMediaCall, so media never needs to know about SIP. Objects behind these
// interfaces are reference-counted through std::shared_ptr.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace quorel {

class IMediaCall;
class ISipMicrophone;
class ISipSpeaker;
class ISipConference;
class ISipRecorder;

using IMediaCallPtr = std::shared_ptr<IMediaCall>;
using ISipMicrophonePtr = std::shared_ptr<ISipMicrophone>;
using ISipSpeakerPtr = std::shared_ptr<ISipSpeaker>;
using ISipConferencePtr = std::shared_ptr<ISipConference>;
using ISipRecorderPtr = std::shared_ptr<ISipRecorder>;

// What the media objects ask of the call they serve.
class IMediaCall {
public:
    virtual ~IMediaCall() = default;
    virtual void SendAudioFrame(int16_t* Buffer) = 0;  // 160 samples
    virtual std::string GetCallID() = 0;
    virtual bool GetEnableAudioOut() = 0;
    virtual bool GetEnableAudioIn() = 0;
};

// Capture side of a call's audio: delivers every captured frame to the attached call.
class ISipMicrophone {
public:
    virtual ~ISipMicrophone() = default;
    virtual IMediaCallPtr GetCall() = 0;
    virtual void SetCall(const IMediaCallPtr& Call) = 0;  // null detaches
};

// Playback side of a call's audio.
class ISipSpeaker {
public:
    virtual ~ISipSpeaker() = default;
    virtual void Play(const uint8_t* Buffer, int32_t Size) = 0;  // Size in bytes
    virtual bool BuffersAvailable() = 0;
};

// Mixes the frames of the calls taking part in a conference; both may rewrite the frame
// of 160 samples.
class ISipConference {
public:
    virtual ~ISipConference() = default;
    virtual void MixOutgoing(const IMediaCallPtr& Call, int16_t* Buffer) = 0;
    virtual void MixIncoming(const IMediaCallPtr& Call, int16_t* Buffer) = 0;
};

// Records both directions of a call and saves them as a GSM WAV file.
class ISipRecorder {
public:
    virtual ~ISipRecorder() = default;
    virtual void AddOutgoing(const int16_t* Buffer) = 0;
    virtual void AddIncoming(const int16_t* Buffer) = 0;
    virtual void Clear() = 0;
    virtual void SaveToStream(std::ostream& Stream) = 0;
    virtual void SaveToFile(const std::string& FileName) = 0;
};

}  // namespace quorel
