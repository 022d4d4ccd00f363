// A lossy link for the interop lab: a UDP forwarder between one phone and its server that
// drops, delays and so reorders datagrams at a given rate both ways. Its fate for each
// datagram comes from a generator per direction seeded with a fixed number, so the same
// seed gives the same fate to the same sequence of datagrams.
//
// The phone sends to Port(); the relay forwards from a socket of its own on the server's
// side, so the server sees the relay as the phone (as behind a NAT: the server must answer
// to the source address and keep it for the registration), and everything the server
// sends there goes back to the address the phone last sent from.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

    // Forwards to ServerIP:ServerPort; runs from construction to destruction.
    TLossyRelay(const std::string& ServerIP, int ServerPort, TLoss Loss, uint32_t Seed);
    ~TLossyRelay();
    TLossyRelay(const TLossyRelay&) = delete;
    TLossyRelay& operator=(const TLossyRelay&) = delete;

    // The phone's side: the port on 127.0.0.1 the phone sends to.
    int Port() const { return FPhonePort; }
    // The server's side: where the server sees the phone.
    int ServerSidePort() const { return FServerSidePort; }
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

    int FPhoneSocket = -1;
    int FServerSocket = -1;
    int FWake[2] = {-1, -1};
    int FPhonePort = 0;
    int FServerSidePort = 0;
    int FServerPort;
    std::string FServerIP;

    // FLock guards the loss, the filter and the generators (set on the test's thread, read
    // on the relay's); nothing blocking runs under it.
    std::mutex FLock;
    TLoss FLoss;
    TFilter FFilter;
    std::mt19937 FGenerators[2];

    std::atomic<bool> FBlackHole{false};
    std::atomic<uint64_t> FReceived[2]{};
    std::atomic<uint64_t> FDropped[2]{};
    std::thread FThread;
};

}  // namespace quorel::lab
