// SIP datagrams mutated line by line rather than byte by byte: a header's value changed, a
// line repeated, dropped, moved or renamed to another header, the body changed on its own.
// Raw bytes rarely keep a message well-formed enough to reach past the first checks of a
// flow; these mutations keep the rest of the message intact, so every input gets as deep
// into the engine as its one changed line allows. Each input is parsed and checked as in
// the plain parser target, then handed to the engine as in the engine target.
//
// Input: as the engine target's (account state, call state, datagram).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "enginefixture.h"
#include "sipchecks.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* Data, size_t Size, size_t MaxSize);

namespace {

constexpr const char* kHeaderNames[] = {
    "Via",       "From",           "To",           "Call-ID",
    "CSeq",      "Contact",        "Record-Route", "Route",
    "Expires",   "Content-Length", "Content-Type", "WWW-Authenticate",
    "Event",     "Refer-To",       "Max-Forwards", "Proxy-Authenticate",
    "Supported", "Allow",
};

std::vector<std::string> SplitLines(std::string_view Text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= Text.size()) {
        const size_t end = Text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(Text.substr(start));
            break;
        }
        lines.emplace_back(Text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& Lines)
{
    std::string text;
    for (size_t i = 0; i < Lines.size(); ++i) {
        if (i)
            text += "\r\n";
        text += Lines[i];
    }
    return text;
}

// libFuzzer's own byte mutations on one piece of the message, which may grow by Room bytes.
void MutatePiece(std::string& Piece, size_t Room)
{
    const size_t size = Piece.size();
    const size_t max = size + std::max<size_t>(Room, 1);
    Piece.resize(max);
    Piece.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(Piece.data()), size, max));
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* Data, size_t Size, size_t MaxSize, unsigned int Seed)
{
    std::minstd_rand random(Seed);
    if (Size < 2 || MaxSize < 2 || random() % 16 == 0)
        return LLVMFuzzerMutate(Data, Size, MaxSize);
    if (random() % 16 == 0) {
        Data[random() % 2] = uint8_t(random());
        return Size;
    }
    std::vector<std::string> lines = SplitLines(std::string_view(reinterpret_cast<const char*>(Data) + 2, Size - 2));
    // The header lines end at the first empty line; the body is everything after it.
    const size_t headers = size_t(std::find(lines.begin(), lines.end(), std::string()) - lines.begin());
    const size_t room = MaxSize > Size ? MaxSize - Size : 0;
    const size_t pick = headers ? random() % headers : 0;
    switch (random() % 6) {
    case 0: {  // a header's value (or the start line) changed
        std::string& line = lines[pick];
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
        MutatePiece(value, std::min<size_t>(room, 64));
        line = colon == std::string::npos ? value : line.substr(0, colon + 1) + value;
        break;
    }
    case 1:  // a line repeated
        if (headers && lines[pick].size() + 2 <= room)
            lines.insert(lines.begin() + std::ptrdiff_t(pick), lines[pick]);
        break;
    case 2:  // a line dropped
        if (headers > 1)
            lines.erase(lines.begin() + std::ptrdiff_t(pick));
        break;
    case 3:  // two lines swapped
        if (headers > 1)
            std::swap(lines[pick], lines[random() % headers]);
        break;
    case 4: {  // a header renamed
        std::string& line = lines[pick];
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            line = kHeaderNames[random() % std::size(kHeaderNames)] + line.substr(colon);
        break;
    }
    default: {  // the body changed on its own
        if (headers + 1 >= lines.size())
            lines.resize(headers + 2);
        std::string body;
        for (size_t i = headers + 1; i < lines.size(); ++i)
            body += (i > headers + 1 ? "\r\n" : "") + lines[i];
        MutatePiece(body, std::min<size_t>(room, 256));
        lines.resize(headers + 1);
        lines.push_back(body);
        break;
    }
    }
    const std::string text = JoinLines(lines);
    if (text.size() + 2 > MaxSize)
        return LLVMFuzzerMutate(Data, Size, MaxSize);
    std::memcpy(Data + 2, text.data(), text.size());
    return text.size() + 2;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static fuzz::TEngineFixture fixture;
    if (Size < 2)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(Data) + 2, Size - 2);
    fuzz::CheckParsed(TSipMessage(text), text);

    fixture.ResetAccount(static_cast<TAccountState>(Data[0] % 7));
    ISipCallPtr call;
    try {
        call = fixture.ListCall(static_cast<TCallState>((Data[1] & 0x0F) % 10),
                                (Data[1] & 0x10) ? ctIncoming : ctOutgoing);
    } catch (const std::exception&) {
        return 0;  // no free RTP port: nothing to fuzz against
    }
    fixture.Receive(Data + 2, Size - 2);
    fixture.ReleaseAll(call);
    return 0;
}
