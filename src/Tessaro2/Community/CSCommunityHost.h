#pragma once

// What the community's sub-screens ask of the screen that hosts them. Main thread only.

class CSTrackViewController;

class CSCommunityHost {
public:
    // The connection error: the service could not be reached or answered wrongly.
    static constexpr int kConnectionError = 5000;
    // A track that cannot be played here.
    static constexpr int kStreamError = 5001;

    virtual ~CSCommunityHost() = default;
    // The waiting spinner over the content area.
    virtual void showSpinner(bool show) = 0;
    // An alert for the code; none while another alert is shown.
    virtual void showError(int code) = 0;
    // The one track screen the lists share.
    virtual CSTrackViewController* trackViewController() = 0;
    // Starts the browser sign-in.
    virtual void presentLogin() = 0;
};
