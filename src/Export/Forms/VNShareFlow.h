#pragma once

// One way of sharing the current session (Facebook, YouTube, SoundCloud, a message,
// Open In, the production service), run by the sharing overlay
// (VNSharingViewController). The overlay owns the box the user sees, the temporary
// files, the uploader and the one end of the share; a flow only orders the steps of
// its own service through the overlay's Host and reads the world through the
// Environment.
//
// Lifetime: the overlay owns its flow and outlives it. A step's completion that
// arrives late holds a QPointer to the flow and does nothing once the flow is gone or
// the share has ended. Threads: main thread only.

#include "DesktopServices.h"
#include "Error.h"
#include "KRExportViewController.h"
#include "Uploader.h"
#include "VNEncoder.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRMailMessage;
class KRSoundSession;

class VNShareFlow : public QObject {
public:
    enum class Kind { Facebook, YouTube, SoundCloud, Message, OpenIn, Producer };

    using RenderRequest = KRExportViewController::RenderRequest;
    using RenderCompletion = KRExportViewController::RenderCompletion;
    using RenderControl = KRExportViewController::RenderControl;
    // What the SoundCloud share screen asks and answers.
    struct SoundCloudShare {
        std::string title;
        bool isPublic = true;
        std::filesystem::path coverImage;
        std::vector<std::string> tags;
    };
    using SoundCloudShareCompletion = std::function<void(std::optional<SoundCloudShare> chosen)>; // none: cancelled

    // Everything a flow reaches outside the overlay, so that tests run flows without a
    // model, a sound device, a network or a desktop.
    struct Environment {
        std::function<std::shared_ptr<KRSoundSession>()> currentSession;
        std::function<void()> stopTransportAndLiveMonitoring;
        std::function<void()> startLiveMonitoring;
        std::function<RenderControl(RenderRequest, RenderCompletion)> render;
        std::function<bool(KRSoundSession&, Error*)> flushSession;
        // The still-image video of `source` into `destination`.
        std::function<void(std::filesystem::path source, std::filesystem::path destination, VNEncoder::Progress,
            VNEncoder::Completion)>
            encodeVideo;
        // The uploader of a media flow (Facebook, YouTube, SoundCloud) for `file`.
        std::function<std::shared_ptr<Uploader>(Kind, std::filesystem::path file)> makeUploader;
        // SoundCloudService's login: false when it refused to start (one is pending).
        std::function<bool(SoundCloudService::Completion)> soundCloudLogin;
        std::function<void()> cancelSoundCloudLogin;
        std::function<void(SoundCloudShare, SoundCloudShareCompletion)> presentSoundCloudShare;
        std::function<void()> dismissSoundCloudShare;
        // Whether the flow's service has what it needs (its client id and secret); the
        // answer comes on the main thread, an error when something is missing. Unset:
        // nothing to check.
        std::function<void(Kind, std::function<void(std::optional<Error>)>)> checkService;
        std::function<uint64_t(const std::filesystem::path&)> fileSize;
        std::function<void(const QString& title, const QString& message, const QString& button)> alert;
        std::filesystem::path documents;
        std::shared_ptr<DesktopServices> desktop;
    };

    // What the overlay is doing, which decides whether the user may cancel.
    enum class Step {
        Idle,
        Working, // rendering, encoding, packaging: only a render that can stop is cancellable
        Waiting, // for the user or the network: cancellable
    };

    // What a flow reaches of the overlay.
    class Host {
    public:
        virtual const Environment& environment() const = 0;
        virtual bool hasEnded() const = 0;
        // Ends the share once: the overlay goes, temporary files are removed, the delegate is told.
        virtual void end(std::optional<Error> error) = 0;
        // The user said no to a step of the flow (not a failure to report).
        virtual void endCancelledByUser() = 0;

        virtual void startProcessing() = 0;
        virtual void stopProcessing() = 0;
        virtual void setProcessingProgress(double progress) = 0;
        virtual void setStatusText(const QString& text) = 0;
        virtual void setStep(Step step) = 0;
        // Hidden while another screen of the flow (the SoundCloud share screen) is the user's.
        virtual void setOverlayVisible(bool visible) = 0;

        // Renders the current session to a new temporary file; `done` runs with the
        // file, or nothing runs once the share has ended (the file is then removed).
        virtual void renderSession(uint32_t format, const std::string& extension,
            std::function<void(std::filesystem::path)> done, std::function<void(std::optional<Error>)> failed)
            = 0;
        // A new temporary file name, removed when the share ends.
        virtual std::filesystem::path temporaryFile(const std::string& extension) = 0;
        virtual void removeWhenEnded(std::filesystem::path path) = 0;
        // Runs the upload; the share ends with the uploader's answer.
        virtual void upload(std::shared_ptr<Uploader> uploader) = 0;
        // Where the share put its result (the package or the mail), for the caller.
        virtual void setLastDelivery(std::filesystem::path delivery) = 0;

    protected:
        ~Host() = default;
    };

    static std::unique_ptr<VNShareFlow> make(Kind kind, Host& host);
    ~VNShareFlow() override;

    Kind kind() const { return m_kind; }
    // Runs the flow's steps once its service is known to be set up.
    virtual void start() = 0;
    // The share ended (done, failed, cancelled or let go): what the flow still holds
    // open outside the overlay (a sign-in, a screen) is closed.
    virtual void shareEnded() { }

    // "Cancel by User" (domain "error", code 0).
    static Error cancelError();
    static void removeQuietly(const std::filesystem::path& path);

protected:
    VNShareFlow(Kind kind, Host& host);

    static constexpr uint32_t fourCC(const char (&code)[5])
    {
        return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
            | uint8_t(code[3]);
    }
    // -50 (Cocoa) with the renderer's reason.
    static Error renderError(const std::optional<Error>& error);
    // A setting of the uploads or of sharing ("ShareStoreLink", "ProducerMailAddress").
    static std::string sharingSetting(const char* key);

    const Environment& environment() const { return m_host.environment(); }
    Host& host() const { return m_host; }
    // Whether a late completion still has a share to act on.
    bool isRunning() const { return !m_host.hasEnded(); }
    std::shared_ptr<KRSoundSession> currentSession() const;
    std::string titleOr(const QString& fallback) const;
    double tempoOrDefault() const;
    // False, with the share ended, when the desktop has no mail client to send `what`.
    bool requireMailClient(const char* what);
    // Renders the current session as MP3 and gives the file to `then` with processing
    // stopped; a failed render ends the share.
    void renderMP3(std::function<void(std::filesystem::path)> then);
    // Ends the share by writing `mail` and handing it to the mail client.
    void handToMailClient(const KRMailMessage& mail);
    // Ends the share with the render's error.
    void renderFailed(const std::optional<Error>& error);

private:
    const Kind m_kind;
    Host& m_host;
};
