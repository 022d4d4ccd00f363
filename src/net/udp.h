// TUdpSocket: one IPv4 UDP socket bound to a local port, with a receive thread of its
// own that hands every datagram to a callback and, when asked, fires a periodic
// keep-alive callback. The SIP engine owns one for signalling, every call with media
// owns one for RTP. The transport moves opaque datagrams and knows nothing of SIP or RTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorel {

// Sender's dotted quad, sender's port (host order), the datagram's bytes and their
// number. The bytes are valid only during the call; the next datagram overwrites them.
using TOnReceive = std::function<void(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)>;
using TOnKeepAliveTimer = std::function<void()>;

// The socket thread's two intervals. Owners keep the defaults; tests shorten the
// keep-alive or lengthen the idle wake-up so they never wait on the real values.
struct TUdpSocketTimers {
    std::chrono::milliseconds KeepAliveInterval{30000};
    // Bounds how long the thread may take to notice a stop if the wake-up were lost.
    std::chrono::milliseconds IdleWakeUp{100};
};

// A local UDP port bound with no thread, so that no other socket of this program or
// another can take it: a port promised to a peer (in an SDP offer or answer) stays ours
// until a TUdpSocket takes it over, however long the media takes to start.
class TUdpPortHold {
public:
    // Binds 0.0.0.0:APort as TUdpSocket does, and throws as it does.
    explicit TUdpPortHold(int32_t APort);
    ~TUdpPortHold();
    TUdpPortHold(TUdpPortHold&& Other) noexcept;
    TUdpPortHold& operator=(TUdpPortHold&& Other) noexcept;
    TUdpPortHold(const TUdpPortHold&) = delete;
    TUdpPortHold& operator=(const TUdpPortHold&) = delete;

    int32_t Port() const { return FPort; }

private:
    friend class TUdpSocket;
    int FSocket = -1;
    int32_t FPort = 0;
};

class TUdpSocket {
public:
    static constexpr int32_t kReceiveBufferBytes = 4096;  // one datagram at most
    static constexpr int kSocketBufferBytes = 4096;       // SO_SNDBUF
    // SO_RCVBUF: room for about two seconds of a call's RTP (the system caps it at its
    // own maximum), so that a burst arriving while the socket thread is held up waits
    // instead of being dropped.
    static constexpr int kReceiveSocketBufferBytes = 128 * 1024;

    // Binds 0.0.0.0:ALocalPort in the calling thread, then starts the socket thread, at
    // real-time priority where the system grants it. Either callback may be empty; without
    // a keep-alive callback no timer runs. Port 0 binds an ephemeral port (see LocalPort).
    // The port is not shared: when any socket holds it already, with address reuse or
    // without, the bind fails. Throws quorel::Error ("WSASocket failed", "setsockopt
    // failed", "bind failed") and leaves no thread running.
    TUdpSocket(int32_t ALocalPort, TOnReceive AOnReceive, TOnKeepAliveTimer AOnKeepAliveTimer = {},
               TUdpSocketTimers ATimers = {});
    // Takes over the port Held holds (with its socket, so the port is never free between
    // the two) and starts the socket thread; throws as above and then closes the port.
    TUdpSocket(TUdpPortHold Held, TOnReceive AOnReceive, TOnKeepAliveTimer AOnKeepAliveTimer = {},
               TUdpSocketTimers ATimers = {});

    // Stops the socket thread at once and then closes the socket. Must not run on the
    // socket thread itself (from inside a callback): owners that may let go of the socket
    // there close it with CloseUdpSocket.
    ~TUdpSocket();

    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Sends one datagram to IP:Port from any thread, concurrently with reception.
    // IP must be a dotted quad: "0.0.0.0" or "" sends nothing; anything else that is not
    // an address (host names, 255.255.255.255) throws "IP address is incorrect"; a port
    // outside 0..65535 or a negative size throws "Invalid argument". A full send buffer
    // drops the datagram silently; other failures throw the socket error text.
    void Send(const std::string& IP, int32_t Port, const void* Buffer, int32_t Size);

    // The bound port, as the system reports it (the actual port when 0 was asked for).
    int32_t LocalPort() const;

    // Whether the calling thread is the socket thread (inside one of the callbacks).
    bool OnOwnThread() const { return std::this_thread::get_id() == FThread.get_id(); }

private:
    friend void CloseUdpSocket(std::unique_ptr<TUdpSocket> Socket);
    // Starts the thread on FSocket, which is bound already; closes everything on failure.
    void Start();
    void Execute();
    void HandleDatagram(uint8_t* ABuffer);

    int FSocket = -1;
    int FWakeRead = -1;   // the thread polls this end of a pipe ...
    int FWakeWrite = -1;  // ... and the destructor writes here to end the wait at once
    TOnReceive FOnReceive;
    TOnKeepAliveTimer FOnKeepAliveTimer;
    TUdpSocketTimers FTimers;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
};

// Closes Socket from any thread. The socket thread cannot wait for itself to end, so
// when the last owner lets go inside a callback a short-lived thread closes the socket
// once that callback has returned; the callbacks are not called again either way.
void CloseUdpSocket(std::unique_ptr<TUdpSocket> Socket);

// Whether a socket of this program or another already holds UDP port APort on some local
// address: a bind to 0.0.0.0:APort without address reuse fails. A port found free may
// still be taken before its owner binds it.
bool UdpPortTaken(int32_t APort);

}  // namespace quorel
