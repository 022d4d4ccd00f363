// The far end's datagrams and the engine's own requests interleaved, with the clock moved
// between them: requests that cross (our BYE and their re-INVITE, our CANCEL and their
// 200), answers that come twice, late, after their request was given up, or to a request
// of ours that was sent again meanwhile. The engine target sends one datagram twice; this
// one plays whole exchanges, so that answers reach the transactions of the requests the
// engine sent.
//
// The fixture listens where the engine sends (its account's server and its listed call's
// far end) and lets a datagram answer what the engine sent: in a datagram, "$B" becomes the
// top Via branch of the latest request the engine sent, "$C" its CSeq number, "$I" its
// Call-ID, "$T" its From tag and "$P" the port the fixture listens on. With
// QUOREL_FUZZ_TRACE set, every datagram sent either way is printed, to check what a seed does.
//
// Input: byte 0 picks the account's state and byte 1 the listed call's state and
// direction, as in the engine target; bit 5 of byte 1 set puts our actions on the latest
// call the input placed, if any, and otherwise they are on the latest call the far end
// started, else the listed one. Then up to 4 steps, separated by "%%". A step's first
// byte is its control: the low nibble an action of ours taken first (see Act), bits 4-6
// how far the clock moves after the datagram, bit 7 the datagram sent twice; the rest
// of the step is the datagram, none when empty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "enginefixture.h"

namespace {

using namespace quorel;

// Four hold every crossing the seeds play (our request, theirs, both answers); eight
// reached no more edges in equal runs and made each input slower.
constexpr size_t kMaxSteps = 4;
const bool kTrace = std::getenv("QUOREL_FUZZ_TRACE") != nullptr;
constexpr std::string_view kStepSeparator = "%%";
// From nothing due, through the first copies, to a transaction given up.
constexpr std::array<int64_t, 8> kClockSteps{0, 100, 500, 1000, 2000, 4000, 8000, 32000};

// A loopback socket that takes what the engine sends to its far end, and remembers the
// latest request among it.
class TWire {
public:
    TWire()
    {
        FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A wide buffer: a step of 32 s sends every transaction's copies at once.
        const int size = 4 << 20;
        if (FSocket < 0 || setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
            bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::terminate();
        FPort = ntohs(address.sin_port);
        FPortText = std::to_string(FPort);
    }
    ~TWire() { close(FSocket); }
    TWire(const TWire&) = delete;
    TWire& operator=(const TWire&) = delete;

    int32_t Port() const { return FPort; }

    // Reads everything the engine has sent so far.
    void Drain()
    {
        static char buffer[65536];
        for (;;) {
            const ssize_t size = recv(FSocket, buffer, sizeof buffer, 0);
            if (size < 0)
                return;
            if (kTrace)
                std::fprintf(stderr, "<<<<\n%.*s\n", int(size), buffer);
            const std::string_view head = Head(std::string_view(buffer, size_t(size)));
            const std::string_view cseq = Header(head, "CSeq");
            const size_t blank = cseq.find(' ');
            const std::string_view method =
                blank == std::string_view::npos ? std::string_view() : cseq.substr(blank + 1);
            if (head.starts_with("SIP/2.0 ") || method == "ACK")
                continue;
            // A copy sent again by the timers is not a new request to answer.
            std::string branch(Parameter(Header(head, "Via"), "branch"));
            if (FSeen.insert(branch + ' ' + std::string(method)).second)
                FLatest = {std::move(branch), std::string(cseq.substr(0, blank)), std::string(Header(head, "Call-ID")),
                           std::string(Parameter(Header(head, "From"), "tag"))};
        }
    }

    // Empties the socket and forgets the latest request: each input starts afresh. What
    // the socket held is known, so that its copies are not taken for new requests.
    void Reset()
    {
        FSeen.clear();
        Drain();
        FLatest = {};
    }

    // Datagram with the latest request's values in place of the tokens.
    std::string Fill(std::string_view Datagram) const
    {
        std::string filled;
        filled.reserve(Datagram.size());
        for (size_t i = 0; i < Datagram.size(); ++i) {
            if (Datagram[i] == '$' && i + 1 < Datagram.size()) {
                const std::string* value = nullptr;
                switch (Datagram[i + 1]) {
                case 'B': value = &FLatest.Branch; break;
                case 'C': value = &FLatest.CSeq; break;
                case 'I': value = &FLatest.CallID; break;
                case 'T': value = &FLatest.FromTag; break;
                case 'P': value = &FPortText; break;
                default: break;
                }
                if (value) {
                    filled += *value;
                    ++i;
                    continue;
                }
            }
            filled += Datagram[i];
        }
        return filled;
    }

private:
    struct TRequest {
        std::string Branch, CSeq, CallID, FromTag;
    };

    // What the engine sends is read by hand, not parsed: the engine writes every header
    // with its full name and one blank after the colon, and a full parse of each datagram
    // and its copies was a tenth of the run.
    static std::string_view Head(std::string_view Message) { return Message.substr(0, Message.find("\r\n\r\n")); }

    // The value of the first header line called Name.
    static std::string_view Header(std::string_view Head, std::string_view Name)
    {
        for (size_t at = Head.find(Name); at != std::string_view::npos; at = Head.find(Name, at + 1)) {
            const size_t value = at + Name.size() + 2;
            if (at < 2 || Head.substr(at - 2, 2) != "\r\n" || Head.substr(at + Name.size(), 2) != ": ")
                continue;
            return Head.substr(value, Head.find("\r\n", value) - value);
        }
        return {};
    }

    // The value of the ";Name=" parameter of a header value, up to the next parameter.
    static std::string_view Parameter(std::string_view Value, std::string_view Name)
    {
        const std::string key = ";" + std::string(Name) + "=";
        const size_t at = Value.find(key);
        if (at == std::string_view::npos)
            return {};
        const std::string_view rest = Value.substr(at + key.size());
        return rest.substr(0, rest.find_first_of(";, \t"));
    }

    int FSocket = -1;
    int32_t FPort = 0;
    std::string FPortText;
    TRequest FLatest;
    std::set<std::string> FSeen;  // branch and method of every request this input had
};

// Our side of a step, on Call. What does not fit the call's state fails as it would for the application.
void Act(fuzz::TEngineFixture& Fixture, unsigned Action, const ISipCallPtr& Call)
{
    TSipEngine& engine = *Fixture.Engine;
    switch (Action) {
    case 1: engine.EndCall(Call); break;
    case 2: engine.HoldCall(Call); break;
    case 3: engine.UnHoldCall(Call); break;
    case 4: engine.SendInfoDtmf(Call, "5"); break;
    case 5: engine.AnswerCall(Call); break;
    case 6: engine.SendBusy(Call); break;
    case 7: engine.TransferCall(Call, "300"); break;
    case 8: engine.SendRegister(Fixture.Account); break;
    case 9: engine.UnRegisterAccount(Fixture.Account); break;
    case 10: engine.SendTextMessage(Fixture.Account, "300", "hello"); break;
    case 11:
        if (Fixture.Placed.size() < 2) {
            Fixture.Placed.push_back(engine.AddCall(Fixture.Account, "300", 0, 0));
            fuzz::TSilentHandler::WithoutSockets(Fixture.Placed.back());
        }
        break;
    case 12: engine.CheckTimeouts(); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static TWire wire;
    static fuzz::TEngineFixture fixture(wire.Port());
    if (Size < 2)
        return 0;
    const ISipCallPtr listed = fixture.Prepare(Data[0], Data[1]);
    if (!listed)
        return 0;
    wire.Reset();

    std::string_view rest(reinterpret_cast<const char*>(Data + 2), Size - 2);
    for (size_t step = 0; step < kMaxSteps && !rest.empty(); ++step) {
        const size_t end = rest.find(kStepSeparator);
        const std::string_view text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + kStepSeparator.size());
        if (text.empty())
            continue;
        const auto control = static_cast<unsigned char>(text[0]);
        ISipCallPtr call = listed;
        if (!fixture.Handler->Invited.empty())
            call = fixture.Handler->Invited.back();
        if (!fixture.Placed.empty() && (Data[1] & 0x20))
            call = fixture.Placed.back();
        try {
            Act(fixture, control & 0x0F, call);
        } catch (const std::exception&) {
        }
        // What the action sent fills the datagram's tokens; without an action nothing new
        // has come since the last step's end.
        if (control & 0x0F)
            wire.Drain();
        const std::string datagram = wire.Fill(text.substr(1));
        if (!datagram.empty()) {
            if (kTrace)
                std::fprintf(stderr, ">>>>%s\n%s\n", (control & 0x80) ? " (twice)" : "", datagram.c_str());
            const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
            fixture.Receive(bytes, datagram.size());
            if (control & 0x80)
                fixture.Receive(bytes, datagram.size());
        }
        fixture.StepTimers(kClockSteps[(control >> 4) & 0x07]);
        wire.Drain();
    }
    fixture.ReleaseAll(listed);
    wire.Reset();
    return 0;
}
