/*
 * Runs a video share in three steps, each started from the callback of the one before. First the
 * host renders the session as a CAF file. Then that file is encoded into a temporary MP4, with
 * progress reported along the way. Last, an uploader for the flow's kind is handed to the host.
 * The encoding callbacks hold a guarded pointer, so if the flow is deleted or stops running
 * mid-encode, the callbacks only remove the temporary files.
 */
#include "VNVideoShareFlow.h"

#include <QPointer>

namespace fs = std::filesystem;

VNVideoShareFlow::VNVideoShareFlow(Kind kind, Host& host)
    : VNShareFlow(kind, host)
{
}

void VNVideoShareFlow::start()
{
    host().renderSession(
        fourCC("caff"), "caf", [this](fs::path caf) { encode(std::move(caf)); },
        [this](std::optional<Error> error) { renderFailed(error); });
}

void VNVideoShareFlow::encode(fs::path caf)
{
    const fs::path video = host().temporaryFile("mp4");
    // The QPointer turns null when the flow is deleted before encodeVideo calls back, so the
    // callbacks test it instead of using a dangling this.
    QPointer<VNVideoShareFlow> self(this);
    environment().encodeVideo(
        caf, video,
        [self](float progress) {
            if (self && self->isRunning())
                self->host().setProcessingProgress(progress);
        },
        [self, caf, video](std::optional<Error> error) {
            // The CAF is only input to the encoding, so it is removed whether the encoding
            // succeeded, failed or was abandoned.
            removeQuietly(caf);
            if (!self || !self->isRunning()) {
                removeQuietly(video);
                return;
            }
            if (error) {
                removeQuietly(video);
                self->host().stopProcessing();
                self->host().end(std::move(error));
                return;
            }
            self->encoded(video);
        });
}

void VNVideoShareFlow::encoded(fs::path video)
{
    host().startProcessing();
    host().setStatusText(tr("Please wait while uploading"));
    std::shared_ptr<Uploader> uploader = environment().makeUploader(kind(), std::move(video));
    // A kind that yields no uploader ends the share with an error.
    if (!uploader) {
        host().end(Error::cocoa(-50, "This service takes no uploads"));
        return;
    }
    uploader->setTitle(titleOr(tr("Untitled")));
    host().upload(std::move(uploader));
}
