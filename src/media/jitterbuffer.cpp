// Jitter buffer: four fixed slots, each operation a scan over them.
#include "media/jitterbuffer.h"

#include <cstring>

namespace quorel {

TJitterBuffer::TJitterBuffer() : FLastSeqNo(0)
{
    std::memset(FPackets.data(), 0, sizeof FPackets);
}

int32_t TJitterBuffer::UsedCount() const
{
    int32_t n = 0;
    for (const TJitterSlot& slot : FPackets)
        n += slot.Size != 0;
    return n;
}

// The smallest sequence number among used slots; 0 when none is used. A used slot whose
// number is 0 does not count as smallest once another used slot follows it.
int32_t TJitterBuffer::LowestSeqNo() const
{
    int32_t result = 0;
    for (const TJitterSlot& slot : FPackets) {
        if (slot.Size != 0 && (result == 0 || result > slot.SeqNo))
            result = slot.SeqNo;
    }
    return result;
}

// First slot holding SeqNo, used or freed; the last slot when none of the others does.
int32_t TJitterBuffer::IndexOfSeqNo(int32_t SeqNo) const
{
    for (int32_t i = 0; i < kSlotCount - 1; ++i) {
        if (FPackets[i].SeqNo == SeqNo)
            return i;
    }
    return kSlotCount - 1;
}

void TJitterBuffer::Store(int32_t Index, const void* Buffer, int32_t Size, int32_t SeqNo)
{
    TJitterSlot& slot = FPackets[Index];
    slot.SeqNo = SeqNo;
    slot.Size = Size;
    if (Size > 0)
        std::memcpy(slot.Data, Buffer, Size);
}

void TJitterBuffer::PutBuffer(const void* Buffer, int32_t Size, int32_t SeqNo)
{
    if (Size < 0 || Size > kSlotBytes)
        return;
    // Differences in 64 bits: sequence numbers are 0..65535, but no input may overflow.
    const int64_t seq = SeqNo;
    const int64_t last = FLastSeqNo;

    // A jump back by more than 10 means a restart of the peer's numbering: start over.
    if (seq < last && last - seq > 10) {
        FLastSeqNo = 0;
        std::memset(FPackets.data(), 0, sizeof FPackets);
        Store(0, Buffer, Size, SeqNo);
        return;
    }
    if (seq <= last)
        return;  // late or repeated

    const int32_t used = UsedCount();
    if (FLastSeqNo == 0)
        FLastSeqNo = static_cast<int32_t>(seq - 1);
    if (used == 0) {
        Store(0, Buffer, Size, SeqNo);
        if (seq - 4 > FLastSeqNo)
            FLastSeqNo = static_cast<int32_t>(seq - 4);
        return;
    }

    const int32_t lowest = LowestSeqNo();
    // Never wait for a frame more than three behind the newest one.
    for (TJitterSlot& slot : FPackets) {
        if (slot.SeqNo < seq - 3) {
            slot.Size = 0;
            slot.SeqNo = 0;
        }
    }
    if (seq - 4 > FLastSeqNo)
        FLastSeqNo = static_cast<int32_t>(seq - 4);

    for (const TJitterSlot& slot : FPackets) {
        if (slot.SeqNo == SeqNo)
            return;  // duplicate
    }
    if (UsedCount() == kSlotCount) {
        // Full: the oldest frame is lost.
        Store(IndexOfSeqNo(lowest), Buffer, Size, SeqNo);
        return;
    }
    for (int32_t i = 0; i < kSlotCount; ++i) {
        if (FPackets[i].Size == 0) {
            Store(i, Buffer, Size, SeqNo);
            return;
        }
    }
}

bool TJitterBuffer::GetBuffer(void* Buffer, int32_t& Size)
{
    const int32_t used = UsedCount();
    if (used == 0)
        return false;
    const int32_t lowest = LowestSeqNo();
    // Hold back while the predecessor is missing, until the buffer is full.
    if (used != kSlotCount && FLastSeqNo != 0 && static_cast<int64_t>(lowest) != int64_t{FLastSeqNo} + 1)
        return false;
    TJitterSlot& slot = FPackets[IndexOfSeqNo(lowest)];
    Size = slot.Size;
    std::memcpy(Buffer, slot.Data, Size);
    slot.Size = 0;
    FLastSeqNo = lowest;
    return true;
}

}  // namespace quorel
