// In-band DTMF receiver: recognises key presses in received call audio.
//
// The receiver works on the linear 16-bit samples of the call format (8000 samples/s)
// and is fed whatever arrives, normally one 160-sample frame at a time. It cuts the
// stream into blocks of 102 samples (12.75 ms) and runs a Goertzel filter on each of the
// eight key frequencies, in two half-blocks so that it also learns each tone's phase.
// A block holds a key when
//   - each group (697-941 Hz and 1209-1633 Hz) has a tone of at least -46 dBm0,
//   - the two tones carry at least 70 % of the block's energy (speech and noise spread
//     it elsewhere),
//   - the high-group tone lies between 13 dB below and 6 dB above the low-group one (GSM
//     takes 2-4 dB off the high group), and
//   - the tones are about as strong in the block's second half as in its first, which a
//     tone that starts or stops inside the block is not.
// A key press is reported once, when two consecutive blocks hold the same key and the
// phase advance of both tones from one block to the next puts each within 2.5 % of its
// nominal frequency. The key counts as released after three blocks without it, so a held
// key is one digit, and keys dialled at ten a second (50 ms tone, 50 ms pause) all arrive.
// A tone of 40 ms always fills two whole blocks; one of 20 ms never does.
//
// The call feeds it every decoded frame it receives and reports each digit unless
// TDtmfDuplicates (dtmfduplicates.h) finds it already came as a telephone event.
//
// Used by one thread at a time (the call's RTP receive thread); no lock.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorel {

class TDtmfToneReceiver {
public:
    static constexpr int32_t kBlockSamples = 102;

    TDtmfToneReceiver();

    // Analyses Count samples that follow those of the previous call and returns the
    // digits ("0"-"9", "*", "#", "A"-"D") whose key press was recognised in them, oldest
    // first; almost always empty. Any sample values and any Count are accepted.
    std::string Receive(const int16_t* Samples, size_t Count);
    // Forgets the audio seen so far (a new stream, or a gap in it).
    void Reset();

private:
    static constexpr int32_t kHalfSamples = kBlockSamples / 2;
    static constexpr int32_t kTones = 8;
    using TSpectra = std::array<std::complex<float>, kTones>;
    using TOffsets = std::array<float, kTones>;

    // Runs Count samples, all within the running half-block, through the filters.
    void Filter(const int16_t* Samples, size_t Count);
    // Ends the running block: classifies it and takes the digit decision.
    void EndBlock();
    // The spectrum of the half-block just run through the filters, at each tone.
    TSpectra HalfSpectra() const;
    // The key that a block with spectra Block and sum of squares Energy holds, or 0; Row
    // and Column receive the indices of its tones.
    static char Classify(const TSpectra& Block, float Energy, int32_t& Row, int32_t& Column);
    // Whether the tones Row and Column are as strong in the block's second half as in its
    // first, from the halves' spectra.
    static bool Steady(const TSpectra& First, const TSpectra& Second, int32_t Row, int32_t Column);
    // Whether tone T kept within tolerance of its frequency from the previous block to
    // this one.
    bool InTune(int32_t T, const TSpectra& Block, const TOffsets& CoarseHz) const;

    // Goertzel state of the running half-block: s[n-1] and s[n-2] per tone.
    std::array<float, kTones> FS1{}, FS2{};
    TSpectra FFirstHalf{};  // the running block's first half, once complete
    float FEnergy = 0;      // sum of squares of the running block's samples so far
    int32_t FFill = 0;      // samples of the running block seen so far
    std::string FFound;     // digits recognised during one Receive

    // The previous block's result: its key (0 for none), its spectra and each tone's
    // frequency offset measured within it (coarse, from its two halves). A key press
    // needs two blocks that agree.
    char FDtmf = 0;
    TSpectra FPrevBlock{};
    TOffsets FPrevCoarseHz{};
    char FHeld = 0;       // the key reported and not yet released
    int32_t FMisses = 0;  // blocks in a row without the held key
};

}  // namespace quorel
