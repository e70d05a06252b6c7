/*
 * Hands targets to the desktop by starting xdg-open through posix_spawnp with a fixed argv and no
 * shell. A call returns once the process has started. A detached thread then waits up to the
 * decision time and reports an early non-zero exit as an Error to the Outcome on the main run
 * loop. If the opener is still running, the thread keeps reaping it. The shared instance sits
 * behind a mutex so tests can swap in the recording one.
 */
#include "DesktopServices.h"

#include "HTTPClient.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "ThreadName.h"
#include "UserInterfaceHooks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<DesktopServices> g_shared;

// The pointers point into argv's strings, so the result is usable only while argv lives; the
// trailing nullptr ends the list as exec-style calls need.
std::vector<char*> argvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const std::string& arg : argv)
        out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

Error launchError(int code, const std::string& what)
{
    return Error::posix(code, "The desktop could not " + what + " (" + std::strerror(code) + ")");
}

// An absolute path, so that no target ever reads as an option of the opener.
std::string absoluteTarget(const std::filesystem::path& file)
{
    std::error_code ignored;
    return std::filesystem::absolute(file, ignored).lexically_normal().string();
}

} // namespace

// Created on first use; each caller holds its own reference, so an instance replaced by setShared
// stays alive while a caller still uses it.
std::shared_ptr<DesktopServices> DesktopServices::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = std::make_shared<XdgDesktopServices>();
    return g_shared;
}

void DesktopServices::openWebPage(const std::string& url)
{
    shared()->browse(url, [](std::optional<Error> failure) {
        if (failure)
            UserInterfaceHooks::showError(*failure);
    });
}

void DesktopServices::setShared(std::shared_ptr<DesktopServices> services)
{
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(services);
}

namespace {

// xdg-open's exit statuses, as its manual gives them.
std::string openerFailure(const std::string& name, int status)
{
    // Status 1 and the 128-plus-signal codes made by spawnDetached fall to the default message.
    switch (status) {
    case 2:
        return "The desktop could not open it: the file does not exist";
    case 3:
        return "The desktop has no application to open it (" + name + " found no program to run)";
    case 4:
        return "The desktop's application could not open it";
    default:
        return "The desktop could not open it (" + name + " ended with status " + std::to_string(status) + ")";
    }
}

void tell(const DesktopServices::Outcome& outcome, std::optional<Error> failure)
{
    // Always queued, even on the main thread, so an outcome never runs inside the call that
    // started the hand-over; an empty Outcome is dropped.
    if (outcome)
        MainRunLoop::main().dispatchAsync([outcome, failure = std::move(failure)] { outcome(failure); });
}

} // namespace

void DesktopServices::browse(const std::string& url, Outcome outcome, std::chrono::milliseconds decisionTime)
{
    Error error;
    // A failure at once is also sent through tell, so browse's outcome always arrives later on the
    // main run loop.
    if (!openURL(url, &error, outcome, decisionTime))
        tell(outcome, std::move(error));
}

bool XdgDesktopServices::spawnDetached(
    const std::vector<std::string>& argv, Error* error, Outcome outcome, std::chrono::milliseconds decisionTime)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    std::vector<char*> args = argvOf(argv);
    const int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        return fail(error, launchError(result, "start " + argv[0]));
    // The opener may stay for as long as the application it started; never a zombie.
    std::thread([pid, name = argv[0], outcome = std::move(outcome), decisionTime] {
        nameCurrentThread("T2ProgramWait");
        int status = 0;
        bool ended = false;
        // kUntilExit is negative: block until the opener ends, retrying waits cut short by
        // signals; the polling loop below then does not run.
        if (decisionTime < std::chrono::milliseconds::zero()) {
            pid_t answer;
            while ((answer = waitpid(pid, &status, 0)) < 0 && errno == EINTR) { }
            ended = true;
        }
        const auto decided = std::chrono::steady_clock::now() + decisionTime;
        // Poll every 20 ms. waitpid answers 0 while the opener runs and its pid once it has ended.
        // A -1 with an errno other than EINTR also ends the wait.
        while (!ended && std::chrono::steady_clock::now() < decided) {
            const pid_t answer = waitpid(pid, &status, WNOHANG);
            if (answer == pid || (answer < 0 && errno != EINTR))
                ended = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One code from the wait status: the non-zero exit status, or 128 plus the signal number,
        // e.g. 143 for a kill by signal 15, and 0 otherwise.
        auto failed = [&] {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                return WEXITSTATUS(status);
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
        };
        if (ended) {
            const int code = failed();
            if (code)
                logLine("%s ended with status %d", name.c_str(), code);
            // For example, xdg-open ending with 3 inside the decision time reaches the outcome as
            // an EIO error saying no program was found.
            tell(outcome, code ? std::optional<Error>(Error::posix(EIO, openerFailure(name, code))) : std::nullopt);
            return;
        }
        // Still running: it runs the application it started.
        tell(outcome, std::nullopt);
        // The outcome is already told; this wait only reaps the opener and logs a late failure.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (const int code = failed())
            logLine("%s ended with status %d", name.c_str(), code);
    }).detach();
    return true;
}

bool XdgDesktopServices::runCapturing(const std::vector<std::string>& argv, std::string& output)
{
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the child except the write end that dup2 makes its stdout.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = 0;
    std::vector<char*> args = argvOf(argv);
    const int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (result != 0) {
        ::close(pipeFds[0]);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Output past 64 KiB is dropped but reading goes on, so the child never blocks on a full
        // pipe; at most one more read of 4096 bytes is kept past the limit.
        if (output.size() < 65536)
            output.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // True only for a normal exit with status 0; output is filled either way.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XdgDesktopServices::openURL(
    const std::string& url, Error* error, Outcome outcome, std::chrono::milliseconds decisionTime)
{
    // Checked before anything is spawned; the URL is logged only in redacted form.
    if (!HTTPClient::isAllowedURL(url))
        return fail(
            error, Error { kURLErrorDomain, kURLErrorUnsupportedURL, "Only http and https links can be opened" });
    logLine("Opening %s in the browser", HTTPClient::redactedURL(url).c_str());
    return spawnDetached({ "xdg-open", url }, error, std::move(outcome), decisionTime);
}

bool XdgDesktopServices::openFile(const std::filesystem::path& file, Error* error, Outcome outcome)
{
    return spawnDetached({ "xdg-open", absoluteTarget(file) }, error, std::move(outcome));
}

bool XdgDesktopServices::composeMail(const std::filesystem::path& eml, Error* error, Outcome outcome)
{
    return spawnDetached({ "xdg-open", absoluteTarget(eml) }, error, std::move(outcome));
}

bool XdgDesktopServices::revealFile(const std::filesystem::path& file, Error* error, Outcome outcome)
{
    // Opens the containing folder: /music/take1.wav opens /music.
    return spawnDetached(
        { "xdg-open", std::filesystem::path(absoluteTarget(file)).parent_path().string() }, error, std::move(outcome));
}

bool XdgDesktopServices::canComposeMail()
{
    std::string handler;
    if (!runCapturing({ "xdg-mime", "query", "default", "message/rfc822" }, handler))
        return false;
    // A handler counts as named when xdg-mime printed anything other than whitespace.
    return handler.find_first_not_of(" \t\r\n") != std::string::npos;
}

bool RecordingDesktopServices::record(Kind kind, std::string target, Error* error, Outcome outcome)
{
    std::function<void(const std::string&)> handler;
    {
        // The call is recorded even when succeeds is false. The handler is copied out so it runs
        // without the lock and may call calls().
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ kind, target });
        if (kind == Kind::OpenURL)
            handler = m_urlHandler;
    }
    // Fails with ENOENT and tells no outcome, as when a real opener could not start.
    if (!succeeds)
        return fail(error, launchError(ENOENT, "open it"));
    if (handler && desktopTakesIt)
        handler(target);
    tell(
        outcome, desktopTakesIt ? std::nullopt : std::optional<Error>(Error::posix(EIO, openerFailure("xdg-open", 3))));
    return true;
}

bool RecordingDesktopServices::openURL(const std::string& url, Error* error, Outcome outcome, std::chrono::milliseconds)
{
    if (!HTTPClient::isAllowedURL(url))
        return fail(
            error, Error { kURLErrorDomain, kURLErrorUnsupportedURL, "Only http and https links can be opened" });
    return record(Kind::OpenURL, url, error, std::move(outcome));
}

bool RecordingDesktopServices::openFile(const std::filesystem::path& file, Error* error, Outcome outcome)
{
    return record(Kind::OpenFile, absoluteTarget(file), error, std::move(outcome));
}

bool RecordingDesktopServices::composeMail(const std::filesystem::path& eml, Error* error, Outcome outcome)
{
    return record(Kind::ComposeMail, absoluteTarget(eml), error, std::move(outcome));
}

bool RecordingDesktopServices::revealFile(const std::filesystem::path& file, Error* error, Outcome outcome)
{
    return record(Kind::RevealFile, absoluteTarget(file), error, std::move(outcome));
}

std::vector<RecordingDesktopServices::Call> RecordingDesktopServices::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void RecordingDesktopServices::setURLHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_urlHandler = std::move(handler);
}
