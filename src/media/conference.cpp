#include "media/conference.h"

#include <algorithm>
#include <cstring>

namespace quorel {
namespace {

void AddFrame(std::array<int32_t, kCodecFrameSamples>& Sum, const int16_t* Frame)
{
    for (size_t i = 0; i < Sum.size(); ++i)
        Sum[i] += Frame[i];
}

// n = 1 keeps the low 16 bits of the sum; more frames give the quotient, truncated
// toward zero.
void WriteAverage(const std::array<int32_t, kCodecFrameSamples>& Sum, int32_t Count, int16_t* Buffer)
{
    for (size_t i = 0; i < Sum.size(); ++i)
        Buffer[i] = int16_t(Count == 1 ? Sum[i] : Sum[i] / Count);
}

}  // namespace

void TConferenceBuffer::PutBuffer(const int16_t* Buffer)
{
    std::memcpy(FBuffers[size_t(FFreeIndex)].data(), Buffer, kCodecFrameBytes);
    FFreeIndex = (FFreeIndex + 1) % 4;
    if (FFreeIndex == FIndex)
        FIndex = (FIndex + 1) % 4;
}

bool TConferenceBuffer::GetBuffer(int16_t* Buffer)
{
    if (FIndex == FFreeIndex)
        return false;
    std::memcpy(Buffer, FBuffers[size_t(FIndex)].data(), kCodecFrameBytes);
    FIndex = (FIndex + 1) % 4;
    return true;
}

void TSipConference::AddStreams(const std::string& In, const std::string& Out)
{
    for (const auto* key : {&In, &Out})
        if (std::find(FCallList.begin(), FCallList.end(), *key) == FCallList.end())
            FCallList.push_back(*key);
}

TSipConference::TQueue* TSipConference::FindQueue(const std::string& Key)
{
    for (auto& queue : FBuffList)
        if (queue->Key == Key)
            return queue.get();
    return nullptr;
}

void TSipConference::Store(const std::string& Source, const std::string& Exclude1, const std::string& Exclude2,
                           const int16_t* Buffer)
{
    for (const auto& other : FCallList) {
        if (other == Exclude1 || other == Exclude2)
            continue;
        const std::string key = Source + "->" + other;
        TQueue* queue = FindQueue(key);
        if (queue == nullptr) {
            FBuffList.push_back(std::make_unique<TQueue>());
            queue = FBuffList.back().get();
            queue->Key = key;
        }
        queue->Buffer.PutBuffer(Buffer);
    }
}

int32_t TSipConference::Gather(const std::string& Target, const std::string& Exclude1,
                               const std::string& Exclude2, std::array<int32_t, kCodecFrameSamples>& Sum)
{
    int32_t count = 0;
    int16_t frame[kCodecFrameSamples];
    for (const auto& other : FCallList) {
        if (other == Exclude1 || other == Exclude2)
            continue;
        TQueue* queue = FindQueue(other + "->" + Target);
        if (queue != nullptr && queue->Buffer.GetBuffer(frame)) {
            AddFrame(Sum, frame);
            ++count;
        }
    }
    return count;
}

void TSipConference::MixOutgoing(const IMediaCallPtr& Call, int16_t* Buffer)
{
    const std::string id = Call->GetCallID();
    const std::string in = "<<" + id, out = ">>" + id;
    const bool audioIn = Call->GetEnableAudioIn();
    std::lock_guard lock(FCS);
    AddStreams(in, out);
    if (audioIn)
        Store(out, in, out, Buffer);
    std::array<int32_t, kCodecFrameSamples> sum{};
    int32_t count = Gather(out, in, out, sum);
    if (audioIn) {
        AddFrame(sum, Buffer);
        ++count;
    }
    if (count > 0)
        WriteAverage(sum, count, Buffer);
}

void TSipConference::MixIncoming(const IMediaCallPtr& Call, int16_t* Buffer)
{
    const std::string id = Call->GetCallID();
    const std::string in = "<<" + id, out = ">>" + id;
    const bool audioOut = Call->GetEnableAudioOut();
    std::lock_guard lock(FCS);
    AddStreams(in, out);
    Store(in, in, out, Buffer);
    if (!audioOut)
        return;
    std::array<int32_t, kCodecFrameSamples> sum{};
    int32_t count = Gather(in, in, out, sum);
    if (count == 0)
        return;
    AddFrame(sum, Buffer);
    WriteAverage(sum, count + 1, Buffer);
}

}  // namespace quorel
