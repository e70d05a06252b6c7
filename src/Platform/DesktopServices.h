#pragma once

// What the application hands to the desktop: a web page to the browser, a file to its
// default application, a mail (.eml) to the mail client, a file shown in the file
// manager. The real one runs xdg-open through posix_spawn with the target as one argv
// element, never through a shell; tests install a RecordingDesktopServices and
// launch nothing.
//
// Main thread or any: the calls only start a process and do not wait for it.

#include "Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // http and https addresses only (a link from outside data may name anything).
    virtual bool openURL(const std::string& url, Error* error = nullptr) = 0;
    // The file with the desktop's default application for its type.
    virtual bool openFile(const std::filesystem::path& file, Error* error = nullptr) = 0;
    // A message/rfc822 file, to the default mail client as a draft to send.
    virtual bool composeMail(const std::filesystem::path& eml, Error* error = nullptr) = 0;
    // The folder holding the file, in the file manager.
    virtual bool revealFile(const std::filesystem::path& file, Error* error = nullptr) = 0;
    // True when the desktop names a default application for message/rfc822.
    virtual bool canComposeMail() = 0;

    // The one the application uses; the xdg-open one unless replaced.
    static std::shared_ptr<DesktopServices> shared();
    static void setShared(std::shared_ptr<DesktopServices> services);
};

// xdg-open (xdg-utils) and xdg-mime.
class XdgDesktopServices final : public DesktopServices {
public:
    bool openURL(const std::string& url, Error* error = nullptr) override;
    bool openFile(const std::filesystem::path& file, Error* error = nullptr) override;
    bool composeMail(const std::filesystem::path& eml, Error* error = nullptr) override;
    bool revealFile(const std::filesystem::path& file, Error* error = nullptr) override;
    bool canComposeMail() override;

    // Starts `argv` found on PATH without a shell and reaps it in the background;
    // false when it could not be started. Its output goes to our stderr.
    static bool spawnDetached(const std::vector<std::string>& argv, Error* error = nullptr);
    // Runs `argv` to its end and answers its stdout; nullopt-like false when it could
    // not run or did not exit with 0.
    static bool runCapturing(const std::vector<std::string>& argv, std::string& output);
};

// Records every call and launches nothing; answers what the test sets.
class RecordingDesktopServices final : public DesktopServices {
public:
    enum class Kind { OpenURL, OpenFile, ComposeMail, RevealFile };
    struct Call {
        Kind kind;
        std::string target;
    };

    bool openURL(const std::string& url, Error* error = nullptr) override;
    bool openFile(const std::filesystem::path& file, Error* error = nullptr) override;
    bool composeMail(const std::filesystem::path& eml, Error* error = nullptr) override;
    bool revealFile(const std::filesystem::path& file, Error* error = nullptr) override;
    bool canComposeMail() override { return mailAvailable; }

    std::vector<Call> calls() const;
    // Called with each URL handed to openURL (after it is recorded), for a test's fake browser.
    void setURLHandler(std::function<void(const std::string&)> handler);

    bool mailAvailable = true;
    bool succeeds = true;

private:
    bool record(Kind kind, std::string target, Error* error);
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::function<void(const std::string&)> m_urlHandler;
};
