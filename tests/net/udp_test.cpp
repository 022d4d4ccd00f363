// TUdpSocket on loopback with real sockets and its real thread.
#include "net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "support/wait.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

struct TReceived {
    std::string IP;
    int32_t Port = 0;
    std::string Bytes;
    std::thread::id Thread;
};

// Collects what a socket's callback delivers, for the test thread to wait on.
class TInbox {
public:
    void Put(const std::string& AIP, int32_t APort, const uint8_t* ABuffer, int32_t ASize)
    {
        std::lock_guard lock(FMutex);
        FItems.push_back(
            {AIP, APort, std::string(reinterpret_cast<const char*>(ABuffer), ASize), std::this_thread::get_id()});
        FChanged.notify_all();
    }

    TOnReceive Callback()
    {
        return [this](const std::string& ip, int32_t port, const uint8_t* buffer, int32_t size) {
            Put(ip, port, buffer, size);
        };
    }

    std::optional<TReceived> Next(std::chrono::milliseconds AWait)
    {
        std::unique_lock lock(FMutex);
        if (!FChanged.wait_for(lock, AWait, [this] { return !FItems.empty(); }))
            return std::nullopt;
        TReceived item = FItems.front();
        FItems.pop_front();
        return item;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<TReceived> FItems;
};

std::string Pattern(size_t ASize)
{
    std::string bytes(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

void SendText(TUdpSocket& AFrom, int32_t APort, const std::string& AText)
{
    AFrom.Send("127.0.0.1", APort, AText.data(), static_cast<int32_t>(AText.size()));
}

// Sends a marker until it comes back through AInbox (datagrams may be lost on small
// buffers) and returns what the inbox received before it.
std::vector<std::string> DrainUpToMarker(TUdpSocket& AFrom, int32_t APort, TInbox& AInbox)
{
    static int counter = 0;
    const std::string marker = "marker-" + std::to_string(++counter);
    std::vector<std::string> before;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SendText(AFrom, APort, marker);
        while (auto item = AInbox.Next(50ms)) {
            if (item->Bytes == marker)
                return before;
            if (item->Bytes.rfind("marker-", 0) != 0)
                before.push_back(item->Bytes);
        }
    }
    ADD_FAILURE() << "marker never arrived";
    return before;
}

// Waits until ACount reaches AAtLeast; false when it does not within a generous bound.
bool WaitForCount(const std::atomic<int>& ACount, int AAtLeast)
{
    return test::WaitUntil([&] { return ACount.load() >= AAtLeast; });
}

TEST(UdpSocket, DeliversDatagramWithSenderAddressAndPortOnItsOwnThread)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Callback());
    TUdpSocket sender(0, nullptr);
    ASSERT_NE(receiver.LocalPort(), 0);
    ASSERT_NE(sender.LocalPort(), receiver.LocalPort());

    SendText(sender, receiver.LocalPort(), "REGISTER sip:example.org SIP/2.0\r\n");
    auto item = inbox.Next(5s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->IP, "127.0.0.1");
    EXPECT_EQ(item->Port, sender.LocalPort());
    EXPECT_EQ(item->Bytes, "REGISTER sip:example.org SIP/2.0\r\n");
    EXPECT_NE(item->Thread, std::this_thread::get_id());
}

TEST(UdpSocket, DeliversUpToTheReceiveBufferAndDropsEmptyOrLongerDatagrams)
{
    struct TCase {
        size_t Size;
        bool Delivered;
    };
    const TCase cases[] = {{0, false},   {1, true},     {1400, true},  {4095, true},
                           {4096, true}, {4097, false}, {9000, false}, {60000, false}};
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Callback());
    // A plain socket with default buffers, so only the receiver decides what is dropped.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    TUdpSocket markers(0, nullptr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(receiver.LocalPort()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        const std::string datagram = Pattern(c.Size);
        ASSERT_EQ(
            ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
        if (c.Delivered) {
            auto item = inbox.Next(5s);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->Bytes, datagram);
        }
        EXPECT_TRUE(DrainUpToMarker(markers, receiver.LocalPort(), inbox).empty());
    }
    ::close(sender);
}

// A second of call audio (50 RTP packets) that arrives while the socket thread is held up
// waits in the socket's receive buffer instead of being dropped.
TEST(UdpSocket, BurstArrivingWhileTheCallbackIsBusyIsKept)
{
    constexpr int kBurst = 50;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::atomic<int> count{0};
    TUdpSocket receiver(0, [&](const std::string&, int32_t, const uint8_t*, int32_t) {
        std::unique_lock lock(mutex);
        if (!entered) {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        ++count;
    });
    TUdpSocket sender(0, nullptr);
    const std::string packet = Pattern(172);  // a 20 ms G.711 packet with its RTP header
    SendText(sender, receiver.LocalPort(), packet);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }
    for (int i = 0; i < kBurst; ++i)
        SendText(sender, receiver.LocalPort(), packet);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    EXPECT_TRUE(WaitForCount(count, kBurst + 1)) << count.load() << " of " << kBurst + 1;
}

TEST(UdpSocket, CallbackThatThrowsDoesNotStopLaterDeliveries)
{
    TInbox inbox;
    TUdpSocket receiver(0, [&](const std::string& ip, int32_t port, const uint8_t* buffer, int32_t size) {
        inbox.Put(ip, port, buffer, size);
        if (buffer[0] == 'a')
            throw std::runtime_error("handler failed");
        if (buffer[0] == 'b')
            throw 42;
    });
    TUdpSocket sender(0, nullptr);
    for (const std::string text : {"a", "b", "c"}) {
        SendText(sender, receiver.LocalPort(), text);
        auto item = inbox.Next(5s);
        ASSERT_TRUE(item) << text;
        EXPECT_EQ(item->Bytes, text);
    }
}

TEST(UdpSocket, KeepAliveFiresOnSocketThreadEvenWhenItThrowsAndStopsWithDestruction)
{
    std::atomic<int> ticks{0};
    std::atomic<bool> onOtherThread{true};
    const auto testThread = std::this_thread::get_id();
    auto socket = std::make_unique<TUdpSocket>(
        0, nullptr,
        [&] {
            if (std::this_thread::get_id() == testThread)
                onOtherThread = false;
            ++ticks;
            throw std::runtime_error("keep-alive failed");
        },
        TUdpSocketTimers{5ms, 100ms});
    EXPECT_TRUE(WaitForCount(ticks, 3));
    socket.reset();
    const int afterStop = ticks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), afterStop);
    EXPECT_TRUE(onOtherThread);
}

TEST(UdpSocket, KeepAliveAndReceptionShareTheSocketThread)
{
    TInbox inbox;
    std::atomic<int> ticks{0};
    std::mutex mutex;
    std::thread::id tickThread;
    TUdpSocket receiver(
        0, inbox.Callback(),
        [&] {
            std::lock_guard lock(mutex);
            tickThread = std::this_thread::get_id();
            ++ticks;
        },
        TUdpSocketTimers{5ms, 100ms});
    TUdpSocket sender(0, nullptr);
    ASSERT_TRUE(WaitForCount(ticks, 1));
    SendText(sender, receiver.LocalPort(), "x");
    auto item = inbox.Next(5s);
    ASSERT_TRUE(item);
    std::lock_guard lock(mutex);
    EXPECT_EQ(item->Thread, tickThread);
}

// A lost wake-up would leave the destructor waiting for the idle wake-up, which these
// timers put an hour away. The socket first delivers a datagram, so its thread is known
// to be running and back in its wait when the socket is destroyed; the destruction then
// has to finish, and a hang fails the test instead of stalling it.
TEST(UdpSocket, DestructionWakesTheIdleThread)
{
    const TUdpSocketTimers hourly{std::chrono::hours(1), std::chrono::hours(1)};
    for (const bool withKeepAlive : {false, true}) {
        SCOPED_TRACE(withKeepAlive ? "with keep-alive" : "without keep-alive");
        TOnKeepAliveTimer keepAlive;
        if (withKeepAlive)
            keepAlive = [] {};
        TInbox inbox;
        auto idle = std::make_unique<TUdpSocket>(0, inbox.Callback(), keepAlive, hourly);
        TUdpSocket sender(0, nullptr);
        SendText(sender, idle->LocalPort(), "wake");
        const auto item = inbox.Next(5s);
        ASSERT_TRUE(item) << "the socket thread never delivered";
        EXPECT_EQ(item->Bytes, "wake");
        auto destroyed = std::async(std::launch::async, [&idle] { idle.reset(); });
        ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready) << "the idle socket thread was not woken";
        // Sockets destroyed at once, before their thread may even have reached its wait.
        auto quick = std::async(std::launch::async, [&keepAlive, &hourly] {
            for (int i = 0; i < 20; ++i)
                TUdpSocket(0, nullptr, keepAlive, hourly);
        });
        ASSERT_EQ(quick.wait_for(60s), std::future_status::ready) << "a socket destroyed at once hung";
    }
}

// A port held by another socket, whether or not that one asked for address reuse (as
// programs that mean to share a port do), and ports outside the range, cannot be bound.
TEST(UdpSocket, BindFailures)
{
    const auto holder = [](int Reuse) {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(s, 0);
        EXPECT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &Reuse, sizeof Reuse), 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), 0);
        return std::pair<int, int32_t>{s, ntohs(local.sin_port)};
    };
    const auto [plain, plainPort] = holder(0);
    const auto [sharing, sharingPort] = holder(1);
    for (const int32_t port : {plainPort, sharingPort, -1, 65536, 70000}) {
        SCOPED_TRACE(port);
        try {
            TUdpSocket socket(port, nullptr);
            ADD_FAILURE() << "bound to " << socket.LocalPort();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "bind failed");
        }
    }
    ::close(plain);
    ::close(sharing);
}

// Two of our own sockets cannot share a port either, and the port is free again once the
// first is closed.
TEST(UdpSocket, APortIsHeldByOneSocketAtATime)
{
    int32_t port = 0;
    {
        TUdpSocket first(0, nullptr);
        port = first.LocalPort();
        EXPECT_THROW(TUdpSocket(port, nullptr), Error);
        EXPECT_TRUE(UdpPortTaken(port));
    }
    EXPECT_FALSE(UdpPortTaken(port));
    EXPECT_NO_THROW(TUdpSocket(port, nullptr));
}

// A port held for a socket to come is taken for every other socket meanwhile; the socket
// that takes the hold over receives on that port, and the port is free once it goes.
TEST(UdpSocket, HeldPortPassesToTheSocketThatTakesItOver)
{
    int32_t port = 0;
    {
        const TUdpSocket probe(0, nullptr);
        port = probe.LocalPort();
    }
    TUdpPortHold hold(port);
    EXPECT_EQ(hold.Port(), port);
    EXPECT_THROW(TUdpSocket(port, nullptr), Error);
    EXPECT_THROW(TUdpPortHold{port}, Error);
    TInbox inbox;
    {
        TUdpSocket socket(std::move(hold), inbox.Callback());
        EXPECT_EQ(socket.LocalPort(), port);
        EXPECT_TRUE(UdpPortTaken(port));
        TUdpSocket sender(0, nullptr);
        SendText(sender, port, "held");
        const std::optional<TReceived> got = inbox.Next(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Bytes, "held");
    }
    EXPECT_FALSE(UdpPortTaken(port));
}

// The system would deliver a datagram for 0.0.0.0 to this host; the transport sends nothing.
TEST(UdpSocket, SendToNoAddressSendsNothing)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Callback());
    TUdpSocket sender(0, nullptr);
    for (const std::string ip : {"", "0.0.0.0"})
        EXPECT_NO_THROW(sender.Send(ip, receiver.LocalPort(), "x", 1)) << ip;
    EXPECT_TRUE(DrainUpToMarker(sender, receiver.LocalPort(), inbox).empty());
}

TEST(UdpSocket, SendFailures)
{
    TUdpSocket socket(0, nullptr);

    struct TCase {
        std::string IP;
        int32_t Port;
        int32_t Size;
        const char* Text;
    };
    const std::string big(70000, 'x');
    const TCase cases[] = {
        {"255.255.255.255", 5060, 1, "IP address is incorrect"},
        {"localhost", 5060, 1, "IP address is incorrect"},
        {"sip.example.org", 5060, 1, "IP address is incorrect"},
        {"1.2.3.4.5", 5060, 1, "IP address is incorrect"},
        {"256.1.1.1", 5060, 1, "IP address is incorrect"},
        {std::string("127.0.0.1\0junk", 14), 5060, 1, "IP address is incorrect"},
        {"127.0.0.1", -1, 1, "Invalid argument"},
        {"127.0.0.1", 65536, 1, "Invalid argument"},
        {"127.0.0.1", 5060, -1, "Invalid argument"},
        {"127.0.0.1", 5060, static_cast<int32_t>(big.size()), "Message too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.IP + ":" + std::to_string(c.Port) + " size " + std::to_string(c.Size));
        try {
            socket.Send(c.IP, c.Port, big.data(), c.Size);
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.Text);
        }
    }
}

TEST(UdpSocket, CallbackMayAnswerThroughItsOwnSocket)
{
    std::atomic<TUdpSocket*> echoSocket{nullptr};
    TUdpSocket echo(0, [&](const std::string& ip, int32_t port, const uint8_t* buffer, int32_t size) {
        echoSocket.load()->Send(ip, port, buffer, size);
    });
    echoSocket = &echo;
    TInbox inbox;
    TUdpSocket client(0, inbox.Callback());
    SendText(client, echo.LocalPort(), "OPTIONS");
    auto item = inbox.Next(5s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Bytes, "OPTIONS");
    EXPECT_EQ(item->Port, echo.LocalPort());
}

// An owner that lets go of its socket inside the socket's own callback: the thread cannot
// join itself, so the socket is closed once the callback has returned, and no callback
// (datagram or keep-alive) runs after that.
TEST(UdpSocket, ClosedFromItsOwnCallbackEndsOnceTheCallbackReturns)
{
    std::mutex mutex;
    std::unique_ptr<TUdpSocket> owned;
    std::atomic<int> callbacks{0};
    auto alive = std::make_shared<int>(0);  // owned by the socket's callbacks only
    const std::weak_ptr<int> token = alive;
    auto socket = std::make_unique<TUdpSocket>(
        0,
        [&, alive](const std::string&, int32_t, const uint8_t*, int32_t) {
            ++callbacks;
            std::unique_ptr<TUdpSocket> mine;
            {
                std::lock_guard lock(mutex);
                mine = std::move(owned);
            }
            CloseUdpSocket(std::move(mine));
        },
        [alive] {}, TUdpSocketTimers{1ms, 1ms});
    alive.reset();
    const int32_t port = socket->LocalPort();
    {
        std::lock_guard lock(mutex);
        owned = std::move(socket);
    }
    TUdpSocket sender(0, {});
    for (int i = 0; i < 3; ++i)
        SendText(sender, port, "bye");
    for (int i = 0; i < 1000 && !token.expired(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(token.expired()) << "the socket and its callbacks were destroyed";
    EXPECT_EQ(callbacks.load(), 1);
}

// Three threads send through one socket while it and the receiver deliver on their own
// threads. Each sender repeats a datagram until the receiver has it (loopback drops a
// burst when the receive buffer is full), so every datagram of every thread must arrive,
// intact, and nothing else.
TEST(UdpSocket, SendsFromSeveralThreadsWhileReceiving)
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> received;
    std::vector<std::string> foreign;
    auto collect = [&](const std::string&, int32_t, const uint8_t* buffer, int32_t size) {
        const std::string text(reinterpret_cast<const char*>(buffer), size);
        std::lock_guard lock(mutex);
        if (text.size() >= 4 && text[0] == 't' && text[2] == '-')
            received.insert(text);
        else
            foreign.push_back(text);
        arrived.notify_all();
    };
    TUdpSocket receiver(0, collect);
    TUdpSocket shared(0, collect);
    constexpr int kThreads = 3;
    constexpr int kPerThread = 50;
    std::vector<std::thread> senders;
    std::atomic<int> lost{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) + Pattern(40);
                bool got = false;
                for (int attempt = 0; attempt < 50 && !got; ++attempt) {
                    SendText(shared, receiver.LocalPort(), text);
                    std::unique_lock lock(mutex);
                    got = arrived.wait_for(lock, 200ms, [&] { return received.count(text) > 0; });
                }
                if (!got)
                    ++lost;
            }
        });
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(lost.load(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), size_t{kThreads * kPerThread});
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(received.count("t" + std::to_string(t) + "-" + std::to_string(i) + Pattern(40)), 1u)
                << "thread " << t << " datagram " << i;
    EXPECT_TRUE(foreign.empty()) << foreign.front();
}

}  // namespace
}  // namespace quorel
