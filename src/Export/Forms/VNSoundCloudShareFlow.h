#pragma once

// SoundCloud: renders MP3, signs in through the browser, asks title, visibility and
// tags on the share screen (KRSoundCloudShareViewController), then uploads the MP3.
// The sign-in and the share screen wait for the user, so both can be cancelled; an
// ended share closes whichever is still open.

#include "VNShareFlow.h"

class VNSoundCloudShareFlow final : public VNShareFlow {
public:
    explicit VNSoundCloudShareFlow(Host& host);
    void start() override;
    void shareEnded() override;

private:
    void signIn(std::filesystem::path mp3);
    void askForShare(std::filesystem::path mp3);
    void shareChosen(std::filesystem::path mp3, SoundCloudShare chosen);

    bool m_shareScreenShown = false;
    bool m_loginPending = false;
};
