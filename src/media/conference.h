// TSipConference: joins several calls of one phone without a common mixing clock. Each
// member call hands it every frame it is about to send (MixOutgoing, capture thread) and
// every frame it is about to play (MixIncoming, receive thread). The mixer keeps a copy
// of each frame for every other stream and replaces the frame by the average of what the
// other streams left for it.
//
// A stream is one direction of one call: the call's incoming stream (the remote voice as
// played) and its outgoing stream (the local audio as sent), both known by the call's
// Call-ID. Streams and the queue of each ordered pair of streams are created on first use
// and kept until the conference goes; a call that leaves simply stops feeding them.
//
// Locking: FCS serialises every operation; the calls enter it under their own
// conference lock. Once the queues exist a frame allocates nothing but the copy of the
// Call-ID that the call hands out: streams are numbered and queues found by number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/codecs.h"
#include "media/mediaints.h"

namespace quorel {

// The conference's frame ring: 4 slots, at most 3 frames waiting, the oldest lost on
// overflow.
class TConferenceBuffer {
public:
    void PutBuffer(const int16_t* Buffer);
    bool GetBuffer(int16_t* Buffer);

private:
    std::array<std::array<int16_t, kCodecFrameSamples>, 4> FBuffers{};
    int32_t FFreeIndex = 0;
    int32_t FIndex = 0;
};

class TSipConference : public ISipConference {
public:
    void MixOutgoing(const IMediaCallPtr& Call, int16_t* Buffer) override;
    void MixIncoming(const IMediaCallPtr& Call, int16_t* Buffer) override;

private:
    // A member call's two streams, numbered 2n (incoming) and 2n + 1 (outgoing).
    struct TMember {
        std::string CallID;
        size_t In;
        size_t Out;
    };

    // The call's member entry, added with its streams and their queues when it is new.
    const TMember& Member(const std::string& CallID);
    // Leaves a copy of Buffer for every stream but Source's own call.
    void Store(const TMember& Source, size_t Stream, const int16_t* Buffer);
    // Adds what the streams of the other calls left for Target to Sum; returns how many
    // frames.
    int32_t Gather(const TMember& Target, size_t Stream, std::array<int32_t, kCodecFrameSamples>& Sum);

    std::mutex FCS;
    std::vector<TMember> FMembers;
    // FQueues[source][target]: the frames stream source left for stream target.
    std::vector<std::vector<TConferenceBuffer>> FQueues;
};

}  // namespace quorel
