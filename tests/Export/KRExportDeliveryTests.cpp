// The export's audio types: each file type the writer makes has one extension and MIME
// type, and the extension names the type again (tessaro2-render's --format reads it).

#include "AudioFileWriter.h"
#include "KRExportDelivery.h"

#include <gtest/gtest.h>

TEST(KRExportDelivery, EachAudioTypeAndItsExtensionNameEachOther)
{
    const struct {
        uint32_t type;
        const char* extension;
        const char* mimeType;
    } cases[] = {
        { kAudioFileWAVEType, "wav", "audio/wav" },
        { kAudioFileAIFFType, "aiff", "audio/aiff" },
        { kAudioFileCAFType, "caf", "audio/x-caf" },
        { kAudioFileM4AType, "m4a", "audio/mp4" },
        { kAudioFileMP3Type, "mp3", "audio/mpeg" },
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.extension);
        EXPECT_EQ(KRExportDelivery::pathExtensionForAudioType(each.type), each.extension);
        EXPECT_EQ(KRExportDelivery::mimeTypeForAudioType(each.type), each.mimeType);
        EXPECT_EQ(KRExportDelivery::audioTypeForPathExtension(each.extension), each.type);
    }
    for (const char* other : { "", "mp4", "WAV", ".wav", "wave" })
        EXPECT_EQ(KRExportDelivery::audioTypeForPathExtension(other), 0u) << other;
    EXPECT_EQ(KRExportDelivery::pathExtensionForAudioType(0), "");
}
