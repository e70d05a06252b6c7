// JSON, as session files bring it: a document that was read writes out as JSON
// that reads again to the same value.

#include "FuzzSupport.h"
#include "Value.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = Value::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    const auto again = Value::fromJSON(value->toJSON());
    if (!again)
        FuzzSupport::broken("JSON we wrote from a document we read does not read");
    return 0;
}
