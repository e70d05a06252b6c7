// Property lists, XML or binary, as settings, presets and shared files bring them:
// one that was read writes out in both forms as property lists that read again.

#include "FuzzSupport.h"
#include "Value.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = Value::fromPropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    for (auto format : { Value::PropertyListFormat::XML, Value::PropertyListFormat::Binary })
        if (!Value::fromPropertyList(value->toPropertyList(format)))
            FuzzSupport::broken("a property list we wrote from one we read does not read");
    return 0;
}
