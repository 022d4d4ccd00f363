// The receive-side reordering buffer of one call.
//
// The receive path puts every decoded frame in with its RTP sequence number and takes
// frames out while the speaker has room. Four slots: frames leave in ascending sequence
// order, late and repeated frames are dropped, a frame waits for a missing predecessor
// until four frames are buffered or a newer arrival gives up on the gap, and a jump back
// by more than 10 (the peer restarted or wrapped past 65535) starts over. Sequence
// numbers are compared as plain integers 0..65535. Used by one thread; no lock.
#pragma once

#include <array>
#include <cstdint>

namespace quorel {

class TJitterBuffer {
public:
    // Largest frame a slot holds; GetBuffer's Buffer must have this much room.
    static constexpr int32_t kSlotBytes = 1024;
    static constexpr int32_t kSlotCount = 4;

    TJitterBuffer();

    // Offers one frame of Size bytes. A frame larger than kSlotBytes (or of negative
    // size) is ignored.
    void PutBuffer(const void* Buffer, int32_t Size, int32_t SeqNo);
    // Takes the next frame in order into Buffer (room for kSlotBytes) and its length into
    // Size; false when no frame may be taken now.
    bool GetBuffer(void* Buffer, int32_t& Size);

private:
    struct TJitterSlot {
        int32_t SeqNo;
        int32_t Size;  // 0: the slot is free (its SeqNo stays)
        uint8_t Data[kSlotBytes];
    };

    int32_t UsedCount() const;
    int32_t LowestSeqNo() const;
    int32_t IndexOfSeqNo(int32_t SeqNo) const;
    void Store(int32_t Index, const void* Buffer, int32_t Size, int32_t SeqNo);

    int32_t FLastSeqNo;  // sequence number last handed out; 0 means none yet
    std::array<TJitterSlot, kSlotCount> FPackets;
};

}  // namespace quorel
