// What reaches a sign-in from outside: the browser's request to the loopback
// listener (any local program can send one) and the token endpoint's answer. A
// parsed request names an origin-form path and decodes its query without tripping;
// a token that was read keeps its access token through the stored form.

#include "FuzzSupport.h"
#include "LoopbackRedirectListener.h"
#include "OAuthLogin.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto target = LoopbackRedirectListener::parseRequestHead(text)) {
        if (target->path.empty() || target->path.front() != '/')
            FuzzSupport::broken("a parsed request names a path that is not origin-form");
        for (char c : target->path)
            if (static_cast<unsigned char>(c) <= 0x20)
                FuzzSupport::broken("a parsed path holds a control character or space");
    }
    if (auto token = OAuthToken::fromTokenResponse(text, 1000)) {
        auto again = OAuthToken::fromJSON(token->toJSON());
        if (!again || again->accessToken != token->accessToken || again->refreshToken != token->refreshToken)
            FuzzSupport::broken("a token read from an answer does not survive its stored form");
    }
    return 0;
}
