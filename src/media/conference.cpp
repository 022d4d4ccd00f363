/*
 * Mixes the calls of one conference from frames handed in on separate threads, each mix under FCS.
 * Store copies a stream's frame into a four-slot ring for both streams of every other call. Gather
 * takes at most one frame from each ring addressed to a stream. The mixers average these with the
 * call's own frame, so a call never hears its own streams.
 */
#include "media/conference.h"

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
    // On catching up with reading, FIndex moves on and the oldest frame is lost: four puts into an
    // empty ring leave frames two to four waiting.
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

const TSipConference::TMember& TSipConference::Member(const std::string& CallID)
{
    for (const TMember& member : FMembers)
        if (member.CallID == CallID)
            return member;
    // Member n gets streams 2n and 2n + 1, and the queue matrix grows to streams by streams,
    // keeping the frames already queued.
    const size_t streams = 2 * (FMembers.size() + 1);
    FQueues.resize(streams);
    for (auto& row : FQueues)
        row.resize(streams);
    FMembers.push_back({CallID, streams - 2, streams - 1});
    // Valid until the next member is added; each mix uses it only within its own locked call.
    return FMembers.back();
}

void TSipConference::Store(const TMember& Source, size_t Stream, const int16_t* Buffer)
{
    for (const TMember& other : FMembers)
        if (&other != &Source) {
            FQueues[Stream][other.In].PutBuffer(Buffer);
            FQueues[Stream][other.Out].PutBuffer(Buffer);
        }
}

int32_t TSipConference::Gather(const TMember& Target, size_t Stream, std::array<int32_t, kCodecFrameSamples>& Sum)
{
    int32_t count = 0;
    int16_t frame[kCodecFrameSamples];
    for (const TMember& other : FMembers)
        if (&other != &Target)
            for (const size_t source : {other.In, other.Out})
                if (FQueues[source][Stream].GetBuffer(frame)) {
                    AddFrame(Sum, frame);
                    ++count;
                }
    return count;
}

void TSipConference::MixOutgoing(const IMediaCallPtr& Call, int16_t* Buffer)
{
    const std::string id = Call->GetCallID();
    const bool audioIn = Call->GetEnableAudioIn();
    std::lock_guard lock(FCS);
    const TMember& member = Member(id);
    // A muted call leaves nothing for others; with nothing gathered its buffer goes out unchanged.
    if (audioIn)
        Store(member, member.Out, Buffer);
    std::array<int32_t, kCodecFrameSamples> sum{};
    int32_t count = Gather(member, member.Out, sum);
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
    const bool audioOut = Call->GetEnableAudioOut();
    std::lock_guard lock(FCS);
    const TMember& member = Member(id);
    // Stored even when playback is off, so the other calls still hear this remote party.
    Store(member, member.In, Buffer);
    if (!audioOut)
        return;
    std::array<int32_t, kCodecFrameSamples> sum{};
    int32_t count = Gather(member, member.In, sum);
    if (count == 0)
        return;
    AddFrame(sum, Buffer);
    // Always at least two frames: samples 30000, 20000 and 10000 sum to 60000 in 32 bits and
    // average to 20000.
    WriteAverage(sum, count + 1, Buffer);
}

}  // namespace quorel
