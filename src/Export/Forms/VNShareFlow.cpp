/*
 * Holds what every share flow shares. make picks the subclass for a kind, and the helpers read the
 * session's title and tempo, check for a mail client, render an MP3 through the host and hand a
 * written mail to the desktop. A helper that fails ends the share through the host itself, so its
 * callers only return. A late answer from the desktop holds a QPointer and checks isRunning before
 * it acts.
 */
#include "VNShareFlow.h"

#include "KRMailMessage.h"
#include "KRSoundSession.h"
#include "UserDefaults.h"
#include "VNMessageShareFlow.h"
#include "VNPackageShareFlow.h"
#include "VNProducerShareFlow.h"
#include "VNSoundCloudShareFlow.h"
#include "VNVideoShareFlow.h"

#include <QPointer>

namespace fs = std::filesystem;

std::unique_ptr<VNShareFlow> VNShareFlow::make(Kind kind, Host& host)
{
    // Facebook and YouTube share one video flow that is told which of the two it serves.
    switch (kind) {
    case Kind::Facebook:
    case Kind::YouTube:
        return std::make_unique<VNVideoShareFlow>(kind, host);
    case Kind::SoundCloud:
        return std::make_unique<VNSoundCloudShareFlow>(host);
    case Kind::Message:
        return std::make_unique<VNMessageShareFlow>(host);
    case Kind::OpenIn:
        return std::make_unique<VNPackageShareFlow>(host);
    case Kind::Producer:
        return std::make_unique<VNProducerShareFlow>(host);
    }
    // Reached only for a value outside the enumerators; the caller then gets no flow.
    return nullptr;
}

VNShareFlow::VNShareFlow(Kind kind, Host& host)
    : m_kind(kind)
    , m_host(host)
{
}

VNShareFlow::~VNShareFlow() = default;

Error VNShareFlow::cancelError() { return Error { "error", 0, "Cancel by User" }; }

void VNShareFlow::removeQuietly(const fs::path& path)
{
    std::error_code ignored;
    // An empty path is skipped, and the error_code overload keeps a missing or locked file from
    // throwing.
    if (!path.empty())
        fs::remove_all(path, ignored);
}

Error VNShareFlow::renderError(const std::optional<Error>& error)
{
    // The reason is appended only when there is one: no error, or an error with an empty
    // description, gives the bare message.
    return Error::cocoa(-50,
        "The song could not be rendered for sharing"
            + (error && !error->description.empty() ? ": " + error->description : std::string()));
}

std::string VNShareFlow::sharingSetting(const char* key)
{
    // The production service's address and the store link (a setting of the uploads)
    // are the application's configuration, not the code's.
    registerUploadDefaults();
    UserDefaults::standard().registerDefaults({ { "ProducerMailAddress", "produce@vornakinc.com" } });
    return UserDefaults::standard().stringForKey(key);
}

std::shared_ptr<KRSoundSession> VNShareFlow::currentSession() const
{
    return environment().currentSession ? environment().currentSession() : nullptr;
}

std::string VNShareFlow::titleOr(const QString& fallback) const
{
    auto session = currentSession();
    // Both a missing and an empty title fall back, so an untitled session takes the caller's
    // fallback.
    if (session && session->title() && !session->title()->empty())
        return *session->title();
    return fallback.toStdString();
}

double VNShareFlow::tempoOrDefault() const
{
    auto session = currentSession();
    // 120 BPM when there is no session; the producer's attachment names then carry "-120.00BPM".
    return session ? session->tempo() : 120.0;
}

bool VNShareFlow::requireMailClient(const char* what)
{
    // A null desktop counts as having no mail client.
    if (environment().desktop && environment().desktop->canComposeMail())
        return true;
    // Processing is stopped before the share ends, so the box does not go on spinning.
    m_host.stopProcessing();
    m_host.end(Error::cocoa(-50, std::string("No mail application is set up to send the ") + what));
    return false;
}

void VNShareFlow::renderMP3(std::function<void(fs::path)> then)
{
    // fourCC packs the four characters in order, the first in the top byte, into one 32-bit format
    // code.
    m_host.renderSession(
        fourCC("MPG3"), "mp3",
        [this, then = std::move(then)](fs::path mp3) {
            // Processing stops before `then` runs, so a caller that goes on to mail or upload
            // starts from a stopped box.
            m_host.stopProcessing();
            then(std::move(mp3));
        },
        [this](std::optional<Error> error) { renderFailed(error); });
}

void VNShareFlow::handToMailClient(const KRMailMessage& mail)
{
    // Asked again: the desktop may have lost its mail client while the song rendered.
    if (!requireMailClient("song"))
        return;
    const std::shared_ptr<DesktopServices>& desktop = environment().desktop;
    // Sent is said only once the mail client took the message.
    QPointer<VNShareFlow> self(this);
    // The desktop answers later: a gone flow or an ended share ignores the answer, and a failure
    // is reported with the desktop's reason.
    auto handedOver = [self](std::optional<Error> failure) {
        if (!self || !self->isRunning())
            return;
        if (failure)
            self->host().end(Error::cocoa(-50, "The mail application could not be started: " + failure->description));
        else
            self->host().end(std::nullopt);
    };
    Error error;
    fs::path eml;
    // A failed write or a refused compose ends the share at once with that error; once composeMail
    // accepts the file, only handedOver ends the share.
    if (!mail.writeToTemporaryFile(eml, &error) || !desktop->composeMail(eml, &error, handedOver)) {
        m_host.end(error);
        return;
    }
    // Recorded only after the desktop accepted the message file.
    m_host.setLastDelivery(eml);
}

void VNShareFlow::renderFailed(const std::optional<Error>& error)
{
    m_host.stopProcessing();
    m_host.end(renderError(error));
}
