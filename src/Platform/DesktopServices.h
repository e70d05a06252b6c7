#pragma once

// What the application hands to the desktop: a web page to the browser, a file to its
// default application, a mail (.eml) to the mail client, a file shown in the file
// manager. The real one runs xdg-open through posix_spawn with the target as one argv
// element, never through a shell; tests install a RecordingDesktopServices and
// launch nothing.
//
// A call answers at once whether the hand-over could start (false, with `error`, when
// nothing was started). Whether the desktop then took it is known only later: xdg-open
// ends with a status, or keeps running the application it started. A caller that tells
// the user "done" passes an Outcome and tells only what it reports; one that must not
// mistake a slow failure for success has it wait for the opener's end (kUntilExit).
// openURL has no default Outcome, so that no caller of a web page forgets the late
// failure; browse() tells both failures through the one Outcome.
//
// Main thread or any: the calls only start a process and do not wait for it.

#include "Error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DesktopServices {
public:
    // What the desktop made of a hand-over that started: no failure when it took it,
    // else why not. Called once, later, on the main run loop; never when the call
    // returned false.
    using Outcome = std::function<void(std::optional<Error> failure)>;
    // How long a running opener counts as still deciding: past it, it runs the
    // application it started, and the hand-over counts as taken.
    static constexpr std::chrono::milliseconds kDecisionTime { 3000 };
    // In place of a decision time: the outcome waits for the opener to end, however long
    // it runs (an opener trying browser after browser can take seconds to fail).
    static constexpr std::chrono::milliseconds kUntilExit { -1 };

    virtual ~DesktopServices() = default;

    // http and https addresses only (a link from outside data may name anything).
    virtual bool openURL(
        const std::string& url, Error* error, Outcome outcome, std::chrono::milliseconds decisionTime = kDecisionTime)
        = 0;
    // openURL, with `outcome` told once of whichever failure comes: the opener that could
    // not start as well as the one that failed later (always later, on the main run loop).
    void browse(const std::string& url, Outcome outcome, std::chrono::milliseconds decisionTime = kDecisionTime);
    // The file with the desktop's default application for its type.
    virtual bool openFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) = 0;
    // A message/rfc822 file, to the default mail client as a draft to send.
    virtual bool composeMail(const std::filesystem::path& eml, Error* error = nullptr, Outcome outcome = {}) = 0;
    // The folder holding the file, in the file manager.
    virtual bool revealFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) = 0;
    // True when the desktop names a default application for message/rfc822.
    virtual bool canComposeMail() = 0;

    // A web page to the shared one's browser; when that fails, at once or once the
    // desktop answered, the user is told through the interface hooks. Main thread.
    static void openWebPage(const std::string& url);

    // The one the application uses; the xdg-open one unless replaced.
    static std::shared_ptr<DesktopServices> shared();
    static void setShared(std::shared_ptr<DesktopServices> services);
};

// xdg-open (xdg-utils) and xdg-mime.
class XdgDesktopServices final : public DesktopServices {
public:
    bool openURL(const std::string& url, Error* error, Outcome outcome,
        std::chrono::milliseconds decisionTime = kDecisionTime) override;
    bool openFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) override;
    bool composeMail(const std::filesystem::path& eml, Error* error = nullptr, Outcome outcome = {}) override;
    bool revealFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) override;
    bool canComposeMail() override;

    // Starts `argv` found on PATH without a shell and reaps it in the background;
    // false when it could not be started. Its output goes to our stderr. `outcome`
    // hears a non-zero exit status within `decisionTime` as a failure, and an exit with
    // 0 or a process still running then as success; with kUntilExit, only the exit
    // status counts.
    static bool spawnDetached(const std::vector<std::string>& argv, Error* error = nullptr, Outcome outcome = {},
        std::chrono::milliseconds decisionTime = kDecisionTime);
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

    bool openURL(const std::string& url, Error* error, Outcome outcome,
        std::chrono::milliseconds decisionTime = kDecisionTime) override;
    bool openFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) override;
    bool composeMail(const std::filesystem::path& eml, Error* error = nullptr, Outcome outcome = {}) override;
    bool revealFile(const std::filesystem::path& file, Error* error = nullptr, Outcome outcome = {}) override;
    bool canComposeMail() override { return mailAvailable; }

    std::vector<Call> calls() const;
    // Called with each URL handed to openURL (after it is recorded), for a test's fake browser.
    void setURLHandler(std::function<void(const std::string&)> handler);

    bool mailAvailable = true;
    // false: every call fails at once, as when no opener can be started.
    bool succeeds = true;
    // false: calls start, and their outcome then reports a failure, as when xdg-open
    // finds no application for the target.
    bool desktopTakesIt = true;

private:
    bool record(Kind kind, std::string target, Error* error, Outcome outcome);
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::function<void(const std::string&)> m_urlHandler;
};
