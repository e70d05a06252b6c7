/*
 * Plays a decoded audio file from memory. `initialize` checks that the output format is
 * two-channel non-interleaved PCM, decodes the source into two new temporary raw files, maps them,
 * and points `m_bufferList` at the mapped bytes. `render` copies bytes from `m_position`, a byte
 * offset shared by both channels, and wraps to zero when looping. `stop` and `reset` rewind that
 * offset. `uninitialize` clears the buffer list, unmaps, and deletes both files, so they live only
 * between the two calls.
 */
#include "VNFileInputAudioUnit.h"

#include "Log.h"
#include "VNAudioFileDecoder.h"
#include "VNMemoryMappedFile.h"
#include "VNSampleFormat.h"
#include "VNTemporaryFileURL.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A new file for writing only, never an existing name or a planted link.
std::FILE* createExclusively(const fs::path& url)
{
    // With O_CREAT, O_EXCL makes open fail when the path already exists, and O_NOFOLLOW refuses a
    // symbolic link; mode 0600 gives only the owner access.
    const int fd = open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    // If fdopen fails, the descriptor is closed and the just-created file unlinked, and errno is
    // put back so the caller logs fdopen's error rather than one from the cleanup.
    if (!file) {
        const int code = errno;
        close(fd);
        unlink(url.c_str());
        errno = code;
    }
    return file;
}

void removeQuietly(const fs::path& url)
{
    std::error_code ignored;
    fs::remove(url, ignored);
}

} // namespace

VNFileInputAudioUnit::VNFileInputAudioUnit(fs::path url)
    : m_url(std::move(url))
{
}

VNFileInputAudioUnit::~VNFileInputAudioUnit()
{
    if (initialized())
        uninitialize();
}

bool VNFileInputAudioUnit::readAudioFile(const fs::path& source, const fs::path& left, const fs::path& right)
{
    std::FILE* leftFile = createExclusively(left);
    // The right file is created only after the left one succeeds, so on failure only the left file
    // can exist and needs removing.
    std::FILE* rightFile = leftFile ? createExclusively(right) : nullptr;
    if (!leftFile || !rightFile) {
        logLine("Error opening file %d", errno);
        if (leftFile) {
            std::fclose(leftFile);
            removeQuietly(left);
        }
        return false;
    }
    uint64_t frames = 0;
    std::string message;
    auto status
        = VNAudioFileDecoder::decodeIntoChannels(source, m_outputStreamFormat, leftFile, rightFile, &frames, &message);
    // Data still buffered in the streams can fail to reach the disk as well.
    const bool leftClosed = std::fclose(leftFile) == 0;
    const bool rightClosed = std::fclose(rightFile) == 0;
    // A failed close overrides only a successful decode; an earlier decoder failure keeps its own
    // status and message.
    if (status == VNAudioFileDecoder::Status::Decoded && (!leftClosed || !rightClosed)) {
        status = VNAudioFileDecoder::Status::CannotRead;
        message = std::strerror(errno);
    }
    switch (status) {
    case VNAudioFileDecoder::Status::Decoded:
        return true;
    case VNAudioFileDecoder::Status::CannotOpen:
        logLine("Can't open audio URL %s.", source.c_str());
        break;
    case VNAudioFileDecoder::Status::CannotConvert:
        logLine("Can't apply client data format on file  %s.", source.c_str());
        break;
    case VNAudioFileDecoder::Status::CannotRead:
    case VNAudioFileDecoder::Status::Refused:
        logLine("Error reading file %d %s", int(status), message.c_str());
        break;
    }
    // A file read in part is not the file: nothing of it stays.
    removeQuietly(left);
    removeQuietly(right);
    return false;
}

bool VNFileInputAudioUnit::initialize()
{
    if (!VNAudioUnit::initialize())
        return false;
    const StreamDescription& format = m_outputStreamFormat;
    // bytesPerFrame is per channel buffer here, since the format is non-interleaved, and it must
    // be nonzero because it divides the mapped length below.
    const bool playable = format.formatID == kAudioFormatLinearPCM && format.isNonInterleaved()
        && format.channelsPerFrame == 2 && format.bytesPerFrame > 0
        && VNSampleFormat::kindOf(format) != VNSampleKind::Unsupported;
    const fs::path left = VNTemporaryFileURL();
    const fs::path right = VNTemporaryFileURL();
    // The base class's uninitialize undoes its initialize, so a failed initialisation leaves the
    // unit as it was.
    if (!playable || left.empty() || right.empty() || !readAudioFile(m_url, left, right)) {
        logLine("Can't read audio file into channels");
        VNAudioUnit::uninitialize();
        return false;
    }
    m_leftChannelFile = VNMemoryMappedFile::map(left, true);
    m_rightChannelFile = VNMemoryMappedFile::map(right, true);
    if (!m_leftChannelFile || !m_rightChannelFile) {
        // An empty decoding cannot be mapped either: there is nothing to play.
        logLine("Can't read audio file into channels");
        m_leftChannelFile.reset();
        m_rightChannelFile.reset();
        removeQuietly(left);
        removeQuietly(right);
        VNAudioUnit::uninitialize();
        return false;
    }
    if (m_leftChannelFile->length() != m_rightChannelFile->length())
        logLine("WARNING!!! Left and right channels should have same size. %s", m_url.c_str());
    // The shorter channel bounds both, so no render reads past either mapping; the
    // positions are 32-bit byte offsets.
    const uint64_t bytes
        = std::min({ m_leftChannelFile->length(), m_rightChannelFile->length(), uint64_t(UINT32_MAX) });
    // For example, with 4-byte samples and mapped lengths of 4002 and 4000, bytes is 4000, giving
    // 1000 frames, and each buffer spans 4000 bytes.
    m_frames = uint32_t(bytes / format.bytesPerFrame);
    m_position = 0;
    const uint32_t size = m_frames * format.bytesPerFrame;
    m_bufferList.numberBuffers = 2;
    // The cast only fits the buffer type; render only reads from these pages.
    m_bufferList.buffers[0] = { 1, size, const_cast<uint8_t*>(m_leftChannelFile->bytes()) };
    m_bufferList.buffers[1] = { 1, size, const_cast<uint8_t*>(m_rightChannelFile->bytes()) };
    return true;
}

void VNFileInputAudioUnit::uninitialize()
{
    m_bufferList = {};
    m_frames = 0;
    m_position = 0;
    for (auto* file : { &m_leftChannelFile, &m_rightChannelFile }) {
        if (!*file)
            continue;
        // The path is copied before the mapping is released, so the file can still be deleted
        // afterwards.
        const fs::path url = (*file)->URL();
        file->reset();
        removeQuietly(url);
    }
    VNAudioUnit::uninitialize();
}

void VNFileInputAudioUnit::stop()
{
    m_position = 0;
    VNAudioUnit::stop();
}

VNStatus VNFileInputAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    // Checked before the byte count is computed, which bounds that product.
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    const uint32_t bytesPerFrame = m_outputStreamFormat.bytesPerFrame;
    uint32_t remaining = uint32_t(frames) * bytesPerFrame;
    if (remaining == 0)
        return 0;
    // Only buffers present on both sides receive file data, while the silence fill below covers
    // every caller buffer.
    const uint32_t buffers = std::min(ioData->numberBuffers, m_bufferList.numberBuffers);
    const uint32_t end = m_frames * bytesPerFrame;
    uint32_t offset = 0;
    for (;;) {
        // With end 4000, position 3600 and 1024 bytes wanted, 400 bytes are copied; a looping unit
        // then wraps and copies the remaining 624. Clamping the position to end keeps the
        // subtraction from wrapping around.
        const uint32_t count = std::min(remaining, end - std::min(m_position, end));
        for (uint32_t b = 0; b < buffers && count; ++b)
            std::memcpy(static_cast<uint8_t*>(ioData->buffers[b].data) + offset,
                static_cast<const uint8_t*>(m_bufferList.buffers[b].data) + m_position, count);
        m_position += count;
        offset += count;
        remaining -= count;
        if (remaining == 0)
            return 0;
        // A file of no frames cannot loop: the rest is silence either way.
        if (!m_loops || end == 0) {
            for (uint32_t b = 0; b < ioData->numberBuffers; ++b)
                std::memset(static_cast<uint8_t*>(ioData->buffers[b].data) + offset, 0, remaining);
            // The silence flag is set only when this call copied no file data at all.
            if (offset == 0)
                *flags |= kAudioUnitRenderAction_OutputIsSilence;
            return 0;
        }
        // Looping restarts from the first byte and the loop copies what is still owed.
        m_position = 0;
    }
}
