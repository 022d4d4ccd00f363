// The call lab's proxy and second phone.
#include "interop/calls/calllab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/sippeer.h"

namespace quorel::lab {
namespace {

std::string CallsDir()
{
    // QUOREL_SOURCE_DIR is a macro supplied when the build is configured.
    return std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls";
}

// The text of a JSON string member, unescaped only as far as quotes and backslashes.
std::string JsonString(const std::string& Json, const std::string& Name)
{
    // The key only matches compact JSON with no spaces around the colon. If the member is absent
    // the result is empty.
    const std::string key = "\"" + Name + "\":\"";
    size_t p = Json.find(key);
    if (p == std::string::npos)
        return {};
    std::string out;
    for (p += key.size(); p < Json.size() && Json[p] != '"'; ++p) {
        if (Json[p] == '\\' && p + 1 < Json.size()) {
            ++p;
            out += Json[p] == 'n' ? '\n' : Json[p];
        } else {
            out += Json[p];
        }
    }
    return out;
}

std::string JsonEscape(const std::string& Text)
{
    std::string out;
    // Only quotes and backslashes get a backslash. Every other character, including control
    // characters, is copied as is.
    for (char c : Text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

namespace {

// Binds a TCP socket on loopback port Port (0: any) and returns the port bound, or -1.
int BindTcp(int Port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a port, which getsockname then reports.
    addr.sin_port = htons(uint16_t(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int bound = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    // The socket is closed before returning, so nothing holds the port afterwards.
    if (fd >= 0)
        close(fd);
    return bound;
}

// baresip listens on its SIP port with UDP and TCP, and with TLS on the next port.
int FreeSipPort()
{
    for (;;) {
        const int port = test::FreeUdpPort();
        // Candidates are retried without limit until the UDP port is also free for TCP, with the
        // next port free too. The check port < 65535 keeps port + 1 in range.
        if (port < 65535 && BindTcp(port) == port && BindTcp(port + 1) == port + 1)
            return port;
    }
}

}  // namespace

int FreeTcpPort()
{
    const int port = BindTcp(0);
    // A failed socket, bind or getsockname call gives -1, which is turned into an exception here.
    if (port < 0)
        throw std::runtime_error("no free TCP port");
    return port;
}

TProxy::TProxy(const std::vector<std::pair<std::string, std::string>>& Users, TLossyRelay* Relay)
    : FPort(test::FreeUdpPort()), FCtl(FDir.Path() + "/ctl")
{
    // The text database: the table versions the modules check, and the subscribers.
    const std::string db = FDir.Path() + "/db";
    RunCapture("mkdir -p " + db);
    // The files are written before the config is built and the process started, because the proxy
    // reads this database when it runs.
    std::ofstream(db + "/version") << "table_name(string) table_version(int)\nsubscriber:7\nlocation:9\n";
    std::ofstream subscribers(db + "/subscriber");
    subscribers << "id(int,auto) username(string) domain(string) password(string)\n";
    int id = 1;
    for (const auto& [user, password] : Users)
        subscribers << id++ << ":" << user << ":127.0.0.1:" << password << "\n";
    subscribers.close();

    std::string cfg = ReadFile(CallsDir() + "/proxy.cfg.in");
    ReplaceAll(cfg, "@PORT@", std::to_string(FPort));
    ReplaceAll(cfg, "@DB@", db);
    ReplaceAll(cfg, "@CTL@", FCtl);
    // With a relay, the config defines WITH_NAT and advertises the relay's port. The relay is also
    // pointed at the proxy's port before the proxy starts.
    ReplaceAll(cfg, "@NAT@", Relay ? "#!define WITH_NAT\n" : "");
    ReplaceAll(cfg, "@ADVERTISE@", Relay ? " advertise 127.0.0.1:" + std::to_string(Relay->Port()) : "");
    if (Relay)
        Relay->SetServerPort(FPort);
    FProcess = StartKamailio(cfg, FDir.Path(), FCtl);
}

std::string TProxy::Locations() const
{
    // stderr is merged into the output, so a kamcmd error appears in the returned text instead of
    // being lost.
    return RunCapture("kamcmd -s unix:" + FCtl + " ul.dump 2>&1");
}

void TProxy::AddLocation(const std::string& User, const std::string& Contact) const
{
    // Table, address of record, contact, expires, q, path, flags, contact flags, methods.
    const std::string out = RunCapture("kamcmd -s unix:" + FCtl + " ul.add location " + User + "@127.0.0.1 " + Contact +
                                       " 3600 1.0 s: 0 0 4294967295 2>&1");
    // Success is judged by the contact showing up in the dump, not by kamcmd's output. That output
    // is only quoted in the error.
    if (Locations().find(Contact) == std::string::npos)
        throw std::runtime_error("the proxy did not bind " + User + ": " + out);
}

TBaresip::TBaresip(const TProxy& Proxy, const std::string& User, const std::string& Password,
                   const std::string& AnswerMode, int ToneHz, const std::string& Outbound)
    : FSipPort(FreeSipPort()), FCtrlPort(FreeTcpPort())
{
    // The control port must not take the SIP port or the next one, which baresip also uses.
    while (FCtrlPort == FSipPort || FCtrlPort == FSipPort + 1)
        FCtrlPort = FreeTcpPort();
    const std::string dir = FDir.Path();
    // A steady tone as the microphone, longer than any test call: baresip ends a call when
    // its source file runs out. This baresip has no file player: its recording filter
    // writes what it decodes from each call into the folder instead.
    RunCapture("sox -n -r 8000 -c 1 -b 16 " + dir + "/source.wav synth 90 sine " + std::to_string(ToneHz) + " 2>&1");
    std::filesystem::create_directory(dir + "/dumps");
    std::ofstream(dir + "/config") << "poll_method epoll\n"
                                   << "sip_listen 127.0.0.1:" << FSipPort << "\n"
                                   << "audio_source aufile," << dir << "/source.wav\n"
                                   << "audio_alert aufile," << dir << "/alert.wav\n"
                                   << "module_path /usr/lib/baresip/modules\n"
                                   << "module g711.so\nmodule aufile.so\nmodule sndfile.so\n"
                                   << "snd_path " << dir << "/dumps\n"
                                   << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                                   << "ctrl_tcp_listen 127.0.0.1:" << FCtrlPort << "\n";
    // The domain without a port, as our own accounts name it; every request goes through
    // the proxy.
    std::ofstream(dir + "/accounts") << "<sip:" << User << "@127.0.0.1>;auth_pass=" << Password
                                     << ";outbound=\"sip:" << (Outbound.empty() ? Proxy.Server() : Outbound)
                                     << ";lr\";answermode=" << AnswerMode << ";regint=600\n";
    FProcess = std::make_unique<TProcess>(std::vector<std::string>{"baresip", "-f", dir}, dir + "/baresip.log");
    // Connect is retried until it succeeds or the process exits. Either way, having no socket at
    // the end is reported with baresip's log.
    if (!WaitUntil([this] {
            Connect();
            return FSocket >= 0 || !FProcess->Running();
        }) ||
        FSocket < 0)
        throw std::runtime_error("baresip did not start:\n" + FProcess->Log());
    // The registration may finish before the control connection is up, so ask the proxy.
    // baresip's contact user is the account's user with an instance suffix.
    const std::string contact = "@127.0.0.1:" + std::to_string(FSipPort);
    // Registration is judged by the proxy's location table, searched for baresip's host and SIP
    // port.
    if (!WaitUntil([&] { return Proxy.Locations().find(contact) != std::string::npos; }))
        throw std::runtime_error("baresip did not register:\n" + FProcess->Log() + Proxy.Locations());
}

std::string TBaresip::ReceivedAudio() const
{
    // Named "dump-<time>-dec.wav": the latest is the last by name.
    std::string latest;
    std::error_code error;
    // The error_code overload does not throw. A missing or unreadable folder simply leaves the
    // result empty.
    for (const auto& entry : std::filesystem::directory_iterator(FDir.Path() + "/dumps", error)) {
        const std::string name = entry.path().string();
        // Names are compared as whole paths in the same folder, so the largest name wins. If
        // nothing matches, the result is empty.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0 && name > latest)
            latest = name;
    }
    return latest;
}

TBaresip::~TBaresip()
{
    if (FSocket >= 0)
        close(FSocket);
}

void TBaresip::Connect()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(FCtrlPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the descriptor is kept in FSocket. On failure it is closed and FSocket keeps its
    // old value.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        FSocket = fd;
        return;
    }
    close(fd);
}

void TBaresip::Pump(int WaitMs)
{
    pollfd pfd{FSocket, POLLIN, 0};
    while (poll(&pfd, 1, WaitMs) > 0) {
        char buf[4096];
        const ssize_t n = read(FSocket, buf, sizeof buf);
        if (n <= 0)
            break;
        FInput.append(buf, size_t(n));
        // Only the first poll waits up to WaitMs. After data arrives it drains what is already
        // there without waiting again, and it stops on EOF or a read error.
        WaitMs = 0;
    }
    // Netstrings: "<length>:<payload>,".
    for (;;) {
        const size_t colon = FInput.find(':');
        if (colon == std::string::npos)
            return;
        // For example "5:hello," has its colon at 1 and length 5, so 8 bytes are needed. Anything
        // shorter stays in FInput for the next call.
        const size_t length = std::stoul(FInput.substr(0, colon));
        if (FInput.size() < colon + 1 + length + 1)
            return;
        const std::string payload = FInput.substr(colon + 1, length);
        // The whole netstring including its trailing comma is removed. Payloads marked
        // "response":true go to FResponses and all others to FEvents.
        FInput.erase(0, colon + 1 + length + 1);
        (payload.find("\"response\":true") != std::string::npos ? FResponses : FEvents).push_back(payload);
    }
}

std::string TBaresip::Command(const std::string& Name, const std::string& Params)
{
    // Each command gets a new token, so a reply is matched by token. Replies to other commands
    // stay in FResponses.
    const std::string token = std::to_string(++FToken);
    const std::string json =
        "{\"command\":\"" + Name + "\",\"params\":\"" + JsonEscape(Params) + "\",\"token\":\"" + token + "\"}";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    if (write(FSocket, netstring.data(), netstring.size()) != ssize_t(netstring.size()))
        throw std::runtime_error("baresip control connection lost");
    // Polls in 50 ms steps for up to 5 s. It throws on a short write, a reply without "ok":true,
    // or no reply at all. Otherwise it returns the reply's "data" member.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        Pump(50);
        for (auto it = FResponses.begin(); it != FResponses.end(); ++it) {
            if (JsonString(*it, "token") != token)
                continue;
            const std::string response = *it;
            FResponses.erase(it);
            if (response.find("\"ok\":true") == std::string::npos)
                throw std::runtime_error("baresip refused " + Name + ": " + response);
            return JsonString(response, "data");
        }
    }
    throw std::runtime_error("baresip did not answer " + Name);
}

std::string TBaresip::WaitEvent(const std::string& Type, std::chrono::milliseconds Timeout)
{
    const std::string key = "\"type\":\"" + Type + "\"";
    // Events are never removed and the scan restarts from the first event on every call. An event
    // found once is found again by a later call with the same type.
    size_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        for (; seen < FEvents.size(); ++seen)
            if (FEvents[seen].find(key) != std::string::npos)
                return FEvents[seen];
        // Buffered events are checked before the deadline and before any pumping, so an event
        // already received is returned even with a zero timeout. On timeout the result is empty.
        if (std::chrono::steady_clock::now() > end)
            return {};
        Pump(50);
    }
}

std::vector<std::string> TBaresip::Events()
{
    // Pump(0) only collects what has already arrived. The caller gets a copy of every event so
    // far.
    Pump(0);
    return FEvents;
}

}  // namespace quorel::lab
