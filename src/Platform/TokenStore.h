#pragma once

// Where sign-in tokens live: the desktop's secret store (the freedesktop Secret
// Service through libsecret) when one runs, else process memory. A token is never
// written to a file in clear text, and never logged.
//
// Each token is a string (services keep a small JSON) under an account name such as
// "YouTubeAuthorization". All operations are thread-safe and block (a Secret Service
// call is a D-Bus round trip): call them off the main thread where it matters.

#include "Error.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TokenStore {
public:
    virtual ~TokenStore() = default;

    virtual bool store(const std::string& account, const std::string& secret, Error* error = nullptr) = 0;
    virtual std::optional<std::string> lookup(const std::string& account) = 0;
    // Removing an account that holds nothing succeeds.
    virtual bool remove(const std::string& account, Error* error = nullptr) = 0;
    // True when tokens outlive the process.
    virtual bool isPersistent() const = 0;

    // The Secret Service when one answers on the session bus, else a memory store;
    // chosen on first use (logged once). Tests replace it with setShared().
    static std::shared_ptr<TokenStore> shared();
    static void setShared(std::shared_ptr<TokenStore> store);
};

// Tokens for the life of the process only.
class MemoryTokenStore final : public TokenStore {
public:
    bool store(const std::string& account, const std::string& secret, Error* error = nullptr) override;
    std::optional<std::string> lookup(const std::string& account) override;
    bool remove(const std::string& account, Error* error = nullptr) override;
    bool isPersistent() const override { return false; }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_secrets;
};

// The desktop's keyring. Items carry the attributes application = "Tessaro2" and
// account = the account name, in the default collection.
class SecretServiceTokenStore final : public TokenStore {
public:
    // Null when no Secret Service answers (no session bus, no keyring daemon).
    static std::shared_ptr<SecretServiceTokenStore> connect(Error* error = nullptr);

    bool store(const std::string& account, const std::string& secret, Error* error = nullptr) override;
    std::optional<std::string> lookup(const std::string& account) override;
    bool remove(const std::string& account, Error* error = nullptr) override;
    bool isPersistent() const override { return true; }
};
