// The own-activity file (KeyedArchive::unarchiveFile): a binary property list whose
// root data is a keyed archive of the list. A file that was read writes out as a file
// that reads again, and a second round trip changes nothing more.

#include "FuzzSupport.h"
#include "KeyedArchive.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto read = KeyedArchive::unarchiveFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read)
        return 0;
    const auto once = KeyedArchive::unarchiveFile(KeyedArchive::archiveFile(*read));
    if (!once)
        FuzzSupport::broken("an activity file we wrote from one we read does not read");
    const auto twice = KeyedArchive::unarchiveFile(KeyedArchive::archiveFile(*once));
    // JSON text compares NaN equal to itself.
    if (!twice || twice->toJSON() != once->toJSON())
        FuzzSupport::broken("an activity file changes on a second round trip");
    return 0;
}
