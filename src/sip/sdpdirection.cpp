/*
 * Reads the last direction attribute of a peer's body and answers it by swapping send and receive,
 * with our hold dropping the receive side.
 */
#include "sip/sdpdirection.h"

namespace quorel {

std::string OfferedDirection(std::string_view Sdp)
{
    std::string direction = "sendrecv";
    size_t start = 0;
    while (start < Sdp.size()) {
        const size_t end = Sdp.find('\n', start);
        std::string_view line = Sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? Sdp.size() : end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        for (const char* mode : {"sendrecv", "sendonly", "recvonly", "inactive"})
            if (line.size() == 10 && line.starts_with("a=") && line.substr(2) == mode)
                direction = mode;
    }
    return direction;
}

std::string AnswerDirection(std::string_view Offered, bool Held)
{
    const bool farSends = Offered == "sendrecv" || Offered == "sendonly";
    const bool farReceives = Offered == "sendrecv" || Offered == "recvonly";
    const bool send = farReceives;
    const bool receive = farSends && !Held;
    // For example, sendonly offered while we hold gives inactive: the far end does not receive,
    // and we refuse its audio.
    return send && receive ? "sendrecv" : send ? "sendonly" : receive ? "recvonly" : "inactive";
}

}  // namespace quorel
