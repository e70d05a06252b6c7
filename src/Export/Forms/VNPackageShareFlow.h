#pragma once

// Open In: flushes the session, zips its folder into "<title>.vtq" on a serial queue,
// keeps the package in Documents under a free name and shows it in the file manager
// (the desktop has no "open in" for a session package). The production service's
// flow builds the same package and delivers it otherwise (packageBuilt).

#include "VNShareFlow.h"

class SerialQueue;

class VNPackageShareFlow : public VNShareFlow {
public:
    explicit VNPackageShareFlow(Host& host);
    ~VNPackageShareFlow() override;
    void start() override;

protected:
    VNPackageShareFlow(Kind kind, Host& host);
    // The package is built (its work folder goes with the share): delivers it and ends.
    virtual void packageBuilt(std::filesystem::path package);

private:
    std::shared_ptr<SerialQueue> m_queue;
};
