#pragma once

// Facebook and YouTube: renders CAF, makes the still-image video of it and uploads the
// video under the session's title. Both services take the same steps; only their
// uploader differs.

#include "VNShareFlow.h"

class VNVideoShareFlow final : public VNShareFlow {
public:
    VNVideoShareFlow(Kind kind, Host& host);
    void start() override;

private:
    void encode(std::filesystem::path caf);
    void encoded(std::filesystem::path video);
};
