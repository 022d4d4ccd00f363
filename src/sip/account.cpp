// TAccount construction and derived values.
#include "sip/account.h"

#include "net/iputils.h"
#include "sip/datetime.h"
#include "sip/guids.h"

namespace quorel {

// Each account gets its own fresh call ID, branch and tag, and its registration time is set to
// now.
TAccount::TAccount(const std::string& AStun, const std::string& AServer, const std::string& AUser,
                   const std::string& APassword, const std::string& AProxy, const std::string& AServerIP)
    : FServer(AServer),
      FProxy(AProxy),
      FUser(AUser),
      FPassword(APassword),
      FCallID(NewCallID()),
      FBranch(NewBranch()),
      FRegistrationTime(NowDateTime()),
      FTag(NewTag()),
      FSTUN(AStun)
{
    // An explicit server IP wins, else the proxy, else the server name. Example: empty AServerIP
    // and proxy "p" give "p".
    FServerIP = AServerIP.empty() ? (FProxy.empty() ? FServer : FProxy) : AServerIP;
    FLocalIP = GetLocalIPFor(FServerIP);
}

// The local IP is recomputed for the new target so that later contacts use the address that
// reaches it.
void TAccount::SetServerTarget(const std::string& IP, int32_t Port)
{
    Write(FServerIP, IP);
    FServerPort = Port;
    SetLocalIP(GetLocalIPFor(IP));
}

std::string TAccount::GetContact()
{
    const std::string host = GetMappedLocalIP();
    return "sip:" + GetUser() + "@" + host + ":" + std::to_string(GetLocalPort());
}

std::string TAccount::GetDisplayName()
{
    const std::string name = GetName();
    return name.empty() ? std::string() : "\"" + name + "\" ";
}

// A mapped address, when set, takes precedence over the local one; both are read under FFieldLock.
std::string TAccount::GetMappedLocalIP()
{
    std::lock_guard lock(FFieldLock);
    return FMappedLocalIP.empty() ? FLocalIP : FMappedLocalIP;
}

// Takes the 16 characters before the last one. Example: a 20-character ID gives positions 3 to 18.
// An ID shorter than 17 gives an empty string.
std::string StunTransactionID(const std::string& CallID)
{
    if (CallID.size() < 17)
        return {};
    return CallID.substr(CallID.size() - 17, 16);
}

}  // namespace quorel
