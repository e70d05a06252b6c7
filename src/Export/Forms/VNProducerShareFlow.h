#pragma once

// The production service: mails the session package to the service's address
// ("ProducerMailAddress"), or an MP3 mix when the package is above
// kMaximumMailedPackageSize. Nothing is built when no mail client can take it.

#include "VNPackageShareFlow.h"

class VNProducerShareFlow final : public VNPackageShareFlow {
public:
    // A package above this many bytes is not mailed: the producer gets an MP3 mix.
    static constexpr uint64_t kMaximumMailedPackageSize = 20971520;

    explicit VNProducerShareFlow(Host& host);
    void start() override;

protected:
    void packageBuilt(std::filesystem::path package) override;

private:
    void mailMP3Mix();
};
