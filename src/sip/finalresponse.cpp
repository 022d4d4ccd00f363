/*
 * Extracts a response's reason phrase from its status line and stores it, with the status code, on
 * the call that the response ends.
 */
#include "sip/finalresponse.h"

#include <string_view>

#include "base/text.h"

namespace quorel {

std::string PrintableLine(const std::string& Text, size_t Start)
{
    static constexpr size_t kMostChars = 100;
    std::string line;
    // Stops at the first CR or LF or after 100 characters; a Start at or past the end yields an
    // empty string.
    for (size_t i = Start; i < Text.size() && line.size() < kMostChars; ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        if (c == '\r' || c == '\n')
            break;
        line += c < ' ' || c == 127 ? ' ' : char(c);
    }
    return line;
}

std::string ReasonPhrase(const TSipMessage& Msg)
{
    static constexpr std::string_view kVersion = "SIP/2.0 ";
    const std::string& text = Msg.Text;
    // "SIP/2.0 486 Busy Here": the phrase follows the code and one blank.
    if (Msg.Res.size() != 3 || !StartsWithFolded(text, kVersion))
        return "";
    // For "SIP/2.0 486 Busy Here", start is 8+3=11, then 12 after the blank, so the phrase is
    // "Busy Here".
    size_t start = kVersion.size() + Msg.Res.size();
    if (start < text.size() && text[start] == ' ')
        ++start;
    return PrintableLine(text, start);
}

void KeepFinalResponse(ISipCall& Call, const TSipMessage& Msg)
{
    Call.SetReason(Msg.Res);
    Call.SetReasonPhrase(ReasonPhrase(Msg));
}

}  // namespace quorel
