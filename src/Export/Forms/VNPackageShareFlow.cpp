/*
 * Builds a session package and delivers it. start flushes the live session on the main thread,
 * zips its folder on a private serial queue, and comes back to the main loop, where packageBuilt
 * moves the package into Documents and asks the desktop to reveal it. The worker gets copies of
 * the folder and the title plus a QPointer to the flow, and its result is dropped when the flow is
 * gone or the share has already ended. Subclasses override packageBuilt to deliver the same
 * package in another way.
 */
#include "VNPackageShareFlow.h"

#include "KRExportDelivery.h"
#include "KRSessionPackage.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "SerialQueue.h"

#include <QPointer>

namespace fs = std::filesystem;

// Open In is the default kind; a subclass passes its own kind through the protected constructor.
VNPackageShareFlow::VNPackageShareFlow(Host& host)
    : VNPackageShareFlow(Kind::OpenIn, host)
{
}

VNPackageShareFlow::VNPackageShareFlow(Kind kind, Host& host)
    : VNShareFlow(kind, host)
{
}

VNPackageShareFlow::~VNPackageShareFlow() = default;

void VNPackageShareFlow::start()
{
    std::shared_ptr<KRSoundSession> session = currentSession();
    if (!session) {
        host().end(Error::cocoa(-50, "There is no session to share"));
        return;
    }
    host().setStep(Step::Working);
    // The title and the flush touch the live session: they stay on the main thread.
    // Only the copying and zipping of what the flush wrote go to the queue.
    if (!session->title() || session->title()->empty())
        session->setTitle("song");
    Error flushError;
    // An unset flushSession skips the flush; a failed flush stops processing and ends the share
    // with the flush's error before anything is copied.
    if (environment().flushSession && !environment().flushSession(*session, &flushError)) {
        host().stopProcessing();
        host().end(flushError);
        return;
    }
    const fs::path folder = session->url();
    const std::string title = *session->title();
    QPointer<VNPackageShareFlow> self(this);
    // The flow holds the queue, so the queue stays referenced while the zip work is pending.
    m_queue = std::make_shared<SerialQueue>("VNPackageShare");
    m_queue->async([self, folder, title] {
        fs::path package, work;
        Error error;
        const bool ok = KRSessionPackage::build(folder, title, package, work, &error);
        MainRunLoop::main().dispatchAsync([self, ok, package, work, error] {
            // Once the flow is gone or the share has ended, the work folder was never registered
            // with the host, so it is removed here instead.
            if (!self || !self->isRunning()) {
                removeQuietly(work);
                return;
            }
            // Registered before the outcome is checked, so the host removes the work folder
            // whether the share then succeeds or fails.
            self->host().removeWhenEnded(work);
            self->host().stopProcessing();
            if (!ok) {
                self->host().end(error);
                return;
            }
            self->packageBuilt(package);
        });
    });
}

void VNPackageShareFlow::packageBuilt(fs::path package)
{
    Error error;
    fs::path exported;
    // The package is kept in Documents under a name built from its stem and the package extension;
    // a failed move ends the share with the move's error.
    if (!KRExportDelivery::moveToFolder(package, environment().documents, package.stem().string(),
            KRSessionPackage::kExtension, exported, &error)) {
        host().end(error);
        return;
    }
    host().setLastDelivery(exported);
    auto notShown = [exported](const std::string& why) {
        return Error::cocoa(-50,
            "The project was saved as \"" + exported.filename().string()
                + "\" in Documents, but the file manager could not show it"
                + (why.empty() ? std::string() : ": " + why));
    };
    // Done is said only once the file manager took the file.
    QPointer<VNPackageShareFlow> self(this);
    // With no desktop, or a revealFile that fails at once, the share ends right away with the
    // notShown error; otherwise the callback ends it, adding the reason when the reveal failed
    // later. Either way the package stays in Documents.
    if (!environment().desktop
        || !environment().desktop->revealFile(exported, &error, [self, notShown](std::optional<Error> failure) {
               if (self && self->isRunning())
                   self->host().end(failure ? std::optional<Error>(notShown(failure->description)) : std::nullopt);
           }))
        host().end(notShown(error.description));
}
