// The radio directory's answers: the first bytes choose which reader sees the rest,
// the genre and station lists (JSON), the tune-in playlist (INI text) or a name with
// XML entities. A playlist yields a stream only when it is http or https; a list item
// is a dictionary; decoded text is valid UTF-8 when its source was.

#include "FuzzSupport.h"
#include "HTTPClient.h"
#include "SCRadioDirectory.h"

#include <string_view>

namespace {

bool validUTF8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
    case 1: {
        Value::Array items;
        const bool genres = data[0] % 4 == 0;
        if (SCRadioDirectory::parseAnswer(
                text, genres ? "genrelist" : "stationlist", genres ? "genre" : "station", items, nullptr))
            for (const Value& item : items) {
                if (!item.isDictionary())
                    FuzzSupport::broken("a list item is not a dictionary");
                const std::string id = SCRadioDirectory::idText(item["id"]);
                if (SCRadioDirectory::stationsCacheFile(id).has_value() != SCRadioDirectory::isSafeGenreId(id))
                    FuzzSupport::broken("a cache file was named from an id that is not all digits");
                SCRadioDirectory::decodeXMLEntities(item["name"].stringValue());
            }
        break;
    }
    case 2:
        if (auto url = SCRadioDirectory::streamURLFromPlaylist(text); url && !HTTPClient::isAllowedURL(*url))
            FuzzSupport::broken("a playlist's stream is not http or https");
        break;
    default:
        if (validUTF8(text) && !validUTF8(SCRadioDirectory::decodeXMLEntities(text)))
            FuzzSupport::broken("decoding entities made text that is not UTF-8");
        break;
    }
    return 0;
}
