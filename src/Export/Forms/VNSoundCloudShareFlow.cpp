/*
 * Renders the session to MP3, waits for the SoundCloud sign-in, shows the share screen with a
 * proposed title, visibility, cover and tags, and uploads the MP3 with what the user chose.
 * m_loginPending and m_shareScreenShown record which user-facing step is outstanding, so that
 * shareEnded can withdraw it. Each asynchronous answer holds a QPointer to the flow and is dropped
 * once the flow is gone or no longer running.
 */
#include "VNSoundCloudShareFlow.h"

#include "Sandbox.h"

#include <QPointer>

namespace fs = std::filesystem;

VNSoundCloudShareFlow::VNSoundCloudShareFlow(Host& host)
    : VNShareFlow(Kind::SoundCloud, host)
{
}

void VNSoundCloudShareFlow::start()
{
    // A successful render hands the MP3 path on to signIn, and a failed one ends through
    // renderFailed.
    host().renderSession(
        fourCC("MPG3"), "", [this](fs::path mp3) { signIn(std::move(mp3)); },
        [this](std::optional<Error> error) { renderFailed(error); });
}

void VNSoundCloudShareFlow::signIn(fs::path mp3)
{
    QPointer<VNSoundCloudShareFlow> self(this);
    m_loginPending = true;
    host().setStep(Step::Waiting);
    host().setStatusText(tr("Waiting for the SoundCloud sign-in in your browser"));
    // The login callback may outlive the flow, so it captures a QPointer and a copy of the MP3
    // path.
    const bool accepted = environment().soundCloudLogin([self, mp3](bool ok, const Error& error) {
        if (!self || !self->isRunning())
            return;
        self->m_loginPending = false;
        if (!ok) {
            self->host().stopProcessing();
            // The service's own description is appended only when it is non-empty, after a colon.
            self->host().end(Error::cocoa(-51,
                "The SoundCloud sign-in did not succeed"
                    + (error.description.empty() ? std::string() : ": " + error.description)));
            return;
        }
        self->askForShare(mp3);
    });
    // A refused login ends the flow here. The isRunning check keeps the flow from ending a second
    // time if the callback has already ended it.
    if (!accepted && self && isRunning()) {
        m_loginPending = false;
        host().stopProcessing();
        host().end(Error::cocoa(-51, "Another SoundCloud sign-in is still waiting for its answer"));
    }
}

void VNSoundCloudShareFlow::askForShare(fs::path mp3)
{
    SoundCloudShare proposal;
    proposal.title = titleOr(tr("Unnamed"));
    proposal.isPublic = true;
    proposal.coverImage = Sandbox::resource("Export/CoverImage.png");
    proposal.tags = shareTagList();
    // The share screen is the user's now: the overlay steps aside until it answers.
    m_shareScreenShown = true;
    host().setOverlayVisible(false);
    QPointer<VNSoundCloudShareFlow> self(this);
    environment().presentSoundCloudShare(std::move(proposal), [self, mp3](std::optional<SoundCloudShare> chosen) {
        if (!self || !self->isRunning())
            return;
        self->m_shareScreenShown = false;
        self->host().setOverlayVisible(true);
        // No choice means the user dismissed the share screen, which counts as a user cancel.
        if (!chosen) {
            self->host().endCancelledByUser();
            return;
        }
        self->shareChosen(mp3, std::move(*chosen));
    });
}

void VNSoundCloudShareFlow::shareChosen(fs::path mp3, SoundCloudShare chosen)
{
    std::shared_ptr<Uploader> uploader = environment().makeUploader(Kind::SoundCloud, std::move(mp3));
    if (!uploader) {
        host().end(Error::cocoa(-50, "This service takes no uploads"));
        return;
    }
    uploader->setTitle(chosen.title);
    // Only a SoundCloudUploader receives visibility, cover and tags; any other uploader gets just
    // the title.
    if (auto soundCloud = std::dynamic_pointer_cast<SoundCloudUploader>(uploader)) {
        soundCloud->isPublic = chosen.isPublic;
        soundCloud->coverImage = std::move(chosen.coverImage);
        soundCloud->tags = std::move(chosen.tags);
    }
    host().startProcessing();
    host().setStatusText(tr("Please wait while uploading"));
    host().upload(std::move(uploader));
}

void VNSoundCloudShareFlow::shareEnded()
{
    // Each hook is optional in the Environment, so it is called only when it is set and its step
    // is still outstanding.
    if (m_shareScreenShown && environment().dismissSoundCloudShare) {
        m_shareScreenShown = false;
        environment().dismissSoundCloudShare();
    }
    if (m_loginPending && environment().cancelSoundCloudLogin) {
        m_loginPending = false;
        environment().cancelSoundCloudLogin();
    }
}
