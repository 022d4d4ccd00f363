// TAccount: one SIP identity behind ISipAccount. Holds what the user configured, the
// addresses derived from it, the registration state and dialog identifiers, the last
// digest challenge, the last instant message, and the engine's record of its
// registration (which goes with it). The engine drives it; the builders read it. Besides
// the account lock of the interface (for the engine's multi-step updates), a private field
// lock makes every single getter and setter safe to call from any thread; it is held only
// while one field is copied and never while waiting on anything else.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "sip/registration.h"
#include "sip/sipints.h"

namespace quorel {

class TAccount : public ISipAccount {
public:
    // Requests go to AServerIP (the engine looks the name up); without it, to the proxy (or
    // the server when no proxy is set) as written. The local address is the one towards it.
    TAccount(const std::string& AStun, const std::string& AServer, const std::string& AUser,
             const std::string& APassword, const std::string& AProxy, const std::string& AServerIP = "");

    std::string GetContact() override;
    int32_t GetLocalSeqNum() override { return FLocalSeqNum; }
    void SetLocalSeqNum(int32_t Value) override { FLocalSeqNum = Value; }
    std::string GetName() override { return Read(FName); }
    void SetName(const std::string& Value) override { Write(FName, Value); }
    std::string GetDisplayName() override;
    void Lock() override { FCriticalSection.lock(); }
    void Unlock() override { FCriticalSection.unlock(); }
    TAccountState GetState() override { return FState; }
    void SetState(TAccountState Value) override { FState = Value; }
    std::string GetServer() override { return Read(FServer); }
    void SetServer(const std::string& Value) override { Write(FServer, Value); }
    std::string GetProxy() override { return Read(FProxy); }
    void SetProxy(const std::string& Value) override { Write(FProxy, Value); }
    std::string GetSTUN() override { return Read(FSTUN); }
    void SetSTUN(const std::string& Value) override { Write(FSTUN, Value); }
    std::string GetUser() override { return Read(FUser); }
    void SetUser(const std::string& Value) override { Write(FUser, Value); }
    std::string GetPassword() override { return Read(FPassword); }
    void SetPassword(const std::string& Value) override { Write(FPassword, Value); }
    std::string GetRPort() override { return Read(FRPort); }
    void SetRPort(const std::string& Value) override { Write(FRPort, Value); }
    std::string GetSTUNIP() override { return Read(FSTUNIP); }
    void SetSTUNIP(const std::string& Value) override { Write(FSTUNIP, Value); }
    std::string GetLocalIP() override { return Read(FLocalIP); }
    void SetLocalIP(const std::string& Value) override { Write(FLocalIP, Value); }
    int32_t GetLocalPort() override { return FLocalPort; }
    void SetLocalPort(int32_t Value) override { FLocalPort = Value; }
    std::string GetMappedLocalIP() override;
    void SetMappedLocalIP(const std::string& Value) override { Write(FMappedLocalIP, Value); }
    std::string GetTag() override { return Read(FTag); }
    void SetTag(const std::string& Value) override { Write(FTag, Value); }
    int32_t GetServerPort() override { return FServerPort; }
    void SetServerPort(int32_t Value) override { FServerPort = Value; }
    std::string GetRemoteTag() override { return Read(FRemoteTag); }
    void SetRemoteTag(const std::string& Value) override { Write(FRemoteTag, Value); }
    std::string GetRes() override { return Read(FRes); }
    void SetRes(const std::string& Value) override { Write(FRes, Value); }
    std::string GetRealm() override { return Read(FRealm); }
    void SetRealm(const std::string& Value) override { Write(FRealm, Value); }
    std::string GetNonce() override { return Read(FNonce); }
    void SetNonce(const std::string& Value) override { Write(FNonce, Value); }
    std::string GetCNonce() override { return Read(FCNonce); }
    void SetCNonce(const std::string& Value) override { Write(FCNonce, Value); }
    std::string GetOpaque() override { return Read(FOpaque); }
    void SetOpaque(const std::string& Value) override { Write(FOpaque, Value); }
    std::string GetQop() override { return Read(FQop); }
    void SetQop(const std::string& Value) override { Write(FQop, Value); }
    std::string GetIMText() override { return Read(FIMText); }
    void SetIMText(const std::string& Value) override { Write(FIMText, Value); }
    void SetRegistrationTime(TDateTime Value) override { FRegistrationTime = Value; }
    TDateTime GetRegistrationTime() override { return FRegistrationTime; }
    std::string GetBranch() override { return Read(FBranch); }
    void SetBranch(const std::string& Value) override { Write(FBranch, Value); }
    std::string GetCallID() override { return Read(FCallID); }
    void SetCallID(const std::string& Value) override { Write(FCallID, Value); }
    std::string GetServerIP() override { return Read(FServerIP); }
    // Points the account at one place where its server is reached (a service record's
    // target): the address, the port, and our local address towards it.
    void SetServerTarget(const std::string& IP, int32_t Port);
    int32_t GetExpires() override { return FExpires; }
    void SetExpires(int32_t Value) override { FExpires = Value; }
    TUnregisterScope GetUnregisterScope() override { return FUnregisterScope; }
    void SetUnregisterScope(TUnregisterScope Value) override { FUnregisterScope = Value; }
    std::string GetFailure() override { return Read(FFailure); }
    void SetFailure(const std::string& Value) override { Write(FFailure, Value); }
    // The engine's record of this account's registration (sip/registration.h).
    TRegistration& Registration() { return FRegistration; }

private:
    std::string Read(const std::string& Field)
    {
        std::lock_guard lock(FFieldLock);
        return Field;
    }
    void Write(std::string& Field, const std::string& Value)
    {
        std::lock_guard lock(FFieldLock);
        Field = Value;
    }

    std::recursive_mutex FCriticalSection;
    std::mutex FFieldLock;
    std::string FServer;
    std::string FProxy;
    std::string FServerIP;
    std::atomic<int32_t> FServerPort{5060};
    std::string FUser;
    std::string FPassword;
    std::string FCallID;
    std::string FBranch;
    std::atomic<TAccountState> FState{rsDisconnected};
    std::atomic<TDateTime> FRegistrationTime;
    std::string FRealm;
    std::string FNonce;
    std::string FCNonce;
    std::string FOpaque;
    std::string FQop;
    std::string FRes;
    std::string FTag;
    std::string FRemoteTag;
    std::string FLocalIP;
    std::atomic<int32_t> FLocalPort{0};
    std::string FMappedLocalIP;
    std::string FSTUN;
    std::string FSTUNIP;
    std::string FRPort;
    std::string FIMText;
    std::atomic<int32_t> FExpires{3600};
    std::atomic<TUnregisterScope> FUnregisterScope{usOwnBinding};
    std::string FName;
    std::string FFailure;
    std::atomic<int32_t> FLocalSeqNum{1};
    TRegistration FRegistration;
};

// The 16 characters of a Call-ID that precede its last one: the transaction ID of the
// account's STUN request. Empty when the Call-ID is shorter than 17 characters.
std::string StunTransactionID(const std::string& CallID);

}  // namespace quorel
