// A lossy link for the interop lab: a UDP forwarder between phones and their server that
// drops, delays and so reorders datagrams at a given rate both ways. Its fate for each
// datagram comes from a generator per direction seeded with a fixed number, so the same
// seed gives the same fate to the same sequence of datagrams.
//
// Phones send to Port(), requests and responses alike (the server must name that address
// in its Via and Record-Route). The relay forwards each phone's datagrams from a socket of
// its own on the server's side, as a NAT does: the server sees that socket as the phone
// (it must answer to the source address and keep it for the registration), and what the
// server sends there goes back to that phone from Port().
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace quorel::lab {

class TLossyRelay {
public:
    enum TDirection { dToServer, dToPhone };

    struct TLoss {
        double DropRate = 0;  // the share of datagrams dropped, 0 to 1
        int MaxDelayMs = 0;   // each datagram is held 0..MaxDelayMs ms, drawn uniformly
    };

    // Forwards to ServerIP:ServerPort (0: set later); runs from construction to destruction.
    TLossyRelay(const std::string& ServerIP, int ServerPort, TLoss Loss, uint32_t Seed);
    ~TLossyRelay();
    TLossyRelay(const TLossyRelay&) = delete;
    TLossyRelay& operator=(const TLossyRelay&) = delete;

    // The phones' side: the port on 127.0.0.1 the phones send to.
    int Port() const { return FPhonePort; }
    // Where the server sees the phone on 127.0.0.1:PhonePort; 0 before it has sent.
    int ServerSidePort(int PhonePort);
    // The server, for a relay made before it (ServerPort 0).
    void SetServerPort(int ServerPort);
    // The server text an account of ours is given to go through the relay.
    std::string Server() const { return "127.0.0.1:" + std::to_string(FPhonePort); }

    // Changes the loss for the datagrams from now on.
    void SetLoss(TLoss Loss);
    // Drops every datagram both ways while On (a link that is down).
    void SetBlackHole(bool On) { FBlackHole = On; }
    // Drops, on top of the random loss, every datagram for which Drop returns true; it runs
    // on the relay's thread under the relay's lock. Empty: none.
    using TFilter = std::function<bool(TDirection Direction, const std::string& Datagram)>;
    void SetFilter(TFilter Drop);

    // Datagrams received for Direction, and those of them dropped.
    uint64_t Received(TDirection Direction) const { return FReceived[Direction]; }
    uint64_t Dropped(TDirection Direction) const { return FDropped[Direction]; }

private:
    struct TFate {
        bool Drop;
        int DelayMs;
    };
    static TFate Draw(std::mt19937& Generator, TLoss Loss);
    void Run();

    // A phone's own socket on the server's side.
    struct TSide {
        int Socket;
        int Port;
        sockaddr_in Phone;
    };

    int FPhoneSocket = -1;
    int FWake[2] = {-1, -1};
    int FPhonePort = 0;
    std::string FServerIP;

    // FLock guards the server port, the sides, the loss, the
    // filter and the generators (set on the test's thread, read on the relay's); nothing
    // blocking runs under it.
    std::mutex FLock;
    int FServerPort;
    std::map<uint64_t, TSide> FSides;  // by the phone's address and port
    TLoss FLoss;
    TFilter FFilter;
    std::mt19937 FGenerators[2];

    std::atomic<bool> FBlackHole{false};
    std::atomic<uint64_t> FReceived[2]{};
    std::atomic<uint64_t> FDropped[2]{};
    std::thread FThread;
};

}  // namespace quorel::lab
