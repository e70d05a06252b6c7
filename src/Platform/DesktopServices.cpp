#include "DesktopServices.h"

#include "HTTPClient.h"
#include "Log.h"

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

std::shared_ptr<DesktopServices> DesktopServices::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = std::make_shared<XdgDesktopServices>();
    return g_shared;
}

void DesktopServices::setShared(std::shared_ptr<DesktopServices> services)
{
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(services);
}

bool XdgDesktopServices::spawnDetached(const std::vector<std::string>& argv, Error* error)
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
    std::thread([pid, name = argv[0]] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            logLine("%s ended with status %d", name.c_str(), WEXITSTATUS(status));
    }).detach();
    return true;
}

bool XdgDesktopServices::runCapturing(const std::vector<std::string>& argv, std::string& output)
{
    int pipeFds[2];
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
        if (output.size() < 65536)
            output.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XdgDesktopServices::openURL(const std::string& url, Error* error)
{
    if (!HTTPClient::isAllowedURL(url))
        return fail(
            error, Error { kURLErrorDomain, kURLErrorUnsupportedURL, "Only http and https links can be opened" });
    logLine("Opening %s in the browser", HTTPClient::redactedURL(url).c_str());
    return spawnDetached({ "xdg-open", url }, error);
}

bool XdgDesktopServices::openFile(const std::filesystem::path& file, Error* error)
{
    return spawnDetached({ "xdg-open", absoluteTarget(file) }, error);
}

bool XdgDesktopServices::composeMail(const std::filesystem::path& eml, Error* error)
{
    return spawnDetached({ "xdg-open", absoluteTarget(eml) }, error);
}

bool XdgDesktopServices::revealFile(const std::filesystem::path& file, Error* error)
{
    return spawnDetached({ "xdg-open", std::filesystem::path(absoluteTarget(file)).parent_path().string() }, error);
}

bool XdgDesktopServices::canComposeMail()
{
    std::string handler;
    if (!runCapturing({ "xdg-mime", "query", "default", "message/rfc822" }, handler))
        return false;
    return handler.find_first_not_of(" \t\r\n") != std::string::npos;
}

bool RecordingDesktopServices::record(Kind kind, std::string target, Error* error)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ kind, target });
        if (kind == Kind::OpenURL)
            handler = m_urlHandler;
    }
    if (!succeeds)
        return fail(error, launchError(ENOENT, "open it"));
    if (handler)
        handler(target);
    return true;
}

bool RecordingDesktopServices::openURL(const std::string& url, Error* error)
{
    if (!HTTPClient::isAllowedURL(url))
        return fail(
            error, Error { kURLErrorDomain, kURLErrorUnsupportedURL, "Only http and https links can be opened" });
    return record(Kind::OpenURL, url, error);
}

bool RecordingDesktopServices::openFile(const std::filesystem::path& file, Error* error)
{
    return record(Kind::OpenFile, absoluteTarget(file), error);
}

bool RecordingDesktopServices::composeMail(const std::filesystem::path& eml, Error* error)
{
    return record(Kind::ComposeMail, absoluteTarget(eml), error);
}

bool RecordingDesktopServices::revealFile(const std::filesystem::path& file, Error* error)
{
    return record(Kind::RevealFile, absoluteTarget(file), error);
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
