// TSipConference: joins several calls of one phone without a common mixing clock. Each
// member call hands it every frame it is about to send (MixOutgoing, capture thread) and
// every frame it is about to play (MixIncoming, receive thread). The mixer keeps a copy
// of each frame for every other stream and replaces the frame by the average of what the
// other streams left for it.
//
// A stream is one direction of one call: "<<" + Call-ID is the call's incoming stream
// (the remote voice as played), ">>" + Call-ID its outgoing stream (the local audio as
// sent). Streams and the queue of each ordered pair of streams are created on first use
// and kept until the conference goes; a call that leaves simply stops feeding them.
//
// Locking: FCS serialises every operation; the calls enter it under their own
// conference lock. Nothing is allocated per frame once the queues exist.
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
    struct TQueue {
        std::string Key;  // source key + "->" + target key
        TConferenceBuffer Buffer;
    };

    // Adds the call's two streams to FCallList when they are new.
    void AddStreams(const std::string& In, const std::string& Out);
    void Store(const std::string& Source, const std::string& Exclude1, const std::string& Exclude2,
               const int16_t* Buffer);
    // Adds what the other streams left for Target to Sum; returns how many frames.
    int32_t Gather(const std::string& Target, const std::string& Exclude1, const std::string& Exclude2,
                   std::array<int32_t, kCodecFrameSamples>& Sum);
    TQueue* FindQueue(const std::string& Key);

    std::mutex FCS;
    std::vector<std::string> FCallList;
    std::vector<std::unique_ptr<TQueue>> FBuffList;
};

}  // namespace quorel
