#pragma once

// An object that takes URLs handed to the application (files opened in it, material from
// the Drumlet application), registered for a URL scheme with a KRURLHandlingCenter.
//
// A center does not keep its handlers alive; a handler leaves every center it is
// registered with when it goes away, so no center ever calls a handler that is gone.
// Main thread only.

#include <string>
#include <vector>

class KRURLHandlingCenter;

class VNURLHandler {
public:
    VNURLHandler(const VNURLHandler&) = delete;
    VNURLHandler& operator=(const VNURLHandler&) = delete;

    // Whether the handler took the URL.
    virtual bool handleOpenURL(const std::string& url) = 0;
    // A folder of files unpacked from the archive the user knows as `archiveName`: what
    // the handler tells the user names that archive, never the folder.
    virtual bool handleOpenURLFromDrumlet(const std::string& url, const std::string& archiveName) = 0;

protected:
    VNURLHandler() = default;
    virtual ~VNURLHandler();

private:
    friend class KRURLHandlingCenter;
    std::vector<KRURLHandlingCenter*> m_centers; // where it is registered
};
