#pragma once

// A message: renders MP3 and hands a mail with it attached to the user's mail client.
// Nothing is rendered when no mail client can take it.

#include "VNShareFlow.h"

class VNMessageShareFlow final : public VNShareFlow {
public:
    explicit VNMessageShareFlow(Host& host);
    void start() override;

private:
    void rendered(const std::filesystem::path& mp3);
};
