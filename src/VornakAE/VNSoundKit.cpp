/*
 * Opens a sound kit folder and serves its notes as buffers inside a decoded, memory-mapped cache.
 * open reads SoundKit.json and names a cache folder after the kit identifier plus a hash of the
 * folder path, the descriptor text and the loop files' sizes and change times. It reuses that
 * cache only when its format marker matches this format and the slice index opens; otherwise
 * buildCache decodes every loop back to back into two channel files, writes the index, and writes
 * the marker last. The channel files are then mapped and read through once, and the note ranges
 * are loaded. getAudioBufferList finds a note's range and intro slice and clamps the slice to the
 * mapped frames.
 */
#include "VNSoundKit.h"

#include "AtomicFile.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNAudioFileDecoder.h"
#include "VNSampleFormat.h"
#include "VNTemporaryFileURL.h"
#include "Value.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDescriptorName = "SoundKit.json";
constexpr const char* kLeftName = "channel-0.pcm";
constexpr const char* kRightName = "channel-1.pcm";
constexpr const char* kIndexName = "slices.bin";
// What caches built by earlier versions call the index; read when the new name is absent.
constexpr const char* kEarlierIndexName = "slises.bin";
constexpr const char* kMarkerName = "format.json";

// A non-string identifier keys as 0.
uint64_t keyOf(const Value& identifier)
{
    const std::string* text = identifier.asString();
    return text ? VNSoundKit::sliceKey(*text) : 0;
}

// Always little-endian, whatever the host's byte order, so an index reads back the same on any
// machine.
void putLE64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint64_t getLE64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= uint64_t(in[i]) << (8 * i);
    return value;
}

// `name` resolved inside `folder`, or empty when it would lie outside it (absolute,
// "..", or a link leading out).
fs::path confinedPath(const fs::path& folder, const std::string& name)
{
    const fs::path relative(name);
    // Rejected before the filesystem is touched: an empty name, an absolute one, an embedded NUL,
    // or any ".." part.
    if (name.empty() || relative.is_absolute() || name.find('\0') != std::string::npos)
        return {};
    for (const auto& part : relative)
        if (part == "..")
            return {};
    std::error_code ec;
    // weakly_canonical resolves the links among the parts that exist, so a link inside the folder
    // that points out of it shows as a resolved path outside base.
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec)
        return {};
    const fs::path resolved = fs::weakly_canonical(base / relative, ec);
    if (ec)
        return {};
    // The name lies inside only when base is a prefix of resolved part by part; comparing parts
    // rather than strings keeps a sibling folder "kit2" from passing as inside "kit".
    auto [end, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    (void)unused;
    return end == base.end() ? resolved : fs::path();
}

// A file created with O_EXCL beside `target`, renamed over it by commit().
class PendingFile {
public:
    explicit PendingFile(const fs::path& target)
        : m_target(target)
    {
        m_path = VNTemporaryFileURL(target);
        if (m_path.empty())
            return;
        // O_EXCL fails on an existing file, so an existing file is never opened as the temporary.
        // When the open or fdopen fails, stream() is null and the caller gives up.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 && !(m_stream = ::fdopen(fd, "wb")))
            ::close(fd);
    }
    ~PendingFile()
    {
        if (m_stream)
            std::fclose(m_stream);
        // An uncommitted temporary is removed, leaving the target as it was.
        if (!m_committed && !m_path.empty()) {
            std::error_code ec;
            fs::remove(m_path, ec);
        }
    }
    std::FILE* stream() const { return m_stream; }
    bool commit()
    {
        // Flush, error check and fsync all come before the rename, so the target name is given to
        // data already on disk.
        const bool written = std::fflush(m_stream) == 0 && !std::ferror(m_stream) && ::fsync(::fileno(m_stream)) == 0;
        const bool closed = std::fclose(m_stream) == 0;
        // Nulled after fclose whatever the outcome, so the destructor never closes the stream
        // twice.
        m_stream = nullptr;
        if (!written || !closed || ::rename(m_path.c_str(), m_target.c_str()) != 0)
            return false;
        m_committed = true;
        return true;
    }

private:
    fs::path m_target;
    fs::path m_path;
    std::FILE* m_stream = nullptr;
    bool m_committed = false;
};

// FNV-1a 64, going on from `hash`.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull)
{
    // Each byte is folded in as unsigned, so bytes above 127 hash the same whether char is signed
    // or not.
    for (const char c : bytes) {
        hash ^= uint8_t(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

struct VNSoundKitDescriptor {
    Value root;
};

VNSoundKit::VNSoundKit(fs::path folder)
    : m_folder(std::move(folder))
{
}

VNSoundKit::~VNSoundKit() { close(); }

uint64_t VNSoundKit::sliceKey(std::string_view identifier) { return fnv1a(identifier); }

fs::path VNSoundKit::cacheRoot() { return Sandbox::caches() / kVNBundleIdentifier / "SoundKits"; }

bool VNSoundKit::isSafeIdentifier(std::string_view identifier)
{
    // Rejects anything that would name another folder as a path part: empty, ".", "..", or text
    // with a separator or a NUL.
    return !identifier.empty() && identifier != "." && identifier != ".."
        && identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

bool VNSoundKit::addSkipBackupAttributeToItemAtURL(const fs::path& url)
{
    Error error;
    if (Sandbox::excludeFromBackup(url, &error))
        return true;
    // The failure is logged and returned; buildCache ignores the result and goes on building.
    logLine("Error excluding %s from backup %s", url.filename().c_str(), error.description.c_str());
    return false;
}

std::string VNSoundKit::formatMarker() const
{
    const StreamDescription& f = m_outputStreamFormat;
    Value marker;
    marker.set("SampleRate", f.sampleRate);
    marker.set("FormatID", int64_t(f.formatID));
    marker.set("FormatFlags", int64_t(f.formatFlags));
    marker.set("BytesPerFrame", int64_t(f.bytesPerFrame));
    marker.set("BitsPerChannel", int64_t(f.bitsPerChannel));
    marker.set("SliceKey", "FNV-1a 64");
    marker.set("Complete", true);
    // Any change to these format fields changes the text, so open no longer matches the old marker
    // and builds again.
    return marker.toJSON(true);
}

void VNSoundKit::close()
{
    m_notes.clear();
    m_slices.clear();
    m_leftMapFile.reset();
    m_rightMapFile.reset();
    m_mappedFrames = 0;
}

bool VNSoundKit::open()
{
    // Called first so a failed open leaves the kit empty rather than holding part of an earlier
    // open.
    close();
    const StreamDescription& format = m_outputStreamFormat;
    // Only non-interleaved linear PCM of a supported kind is opened, because each channel has its
    // own cache file addressed in bytesPerFrame steps.
    if (format.formatID != kAudioFormatLinearPCM || !format.isNonInterleaved() || format.bytesPerFrame == 0
        || VNSampleFormat::kindOf(format) == VNSampleKind::Unsupported || format.sampleRate < 1) {
        logLine("Can't open sound kit %s: unsupported stream format", m_folder.c_str());
        return false;
    }
    std::string text;
    Error error;
    if (!readWholeFile(m_folder / kDescriptorName, text, &error)) {
        logLine("Can't open SoundKit.json file for kit %s. %s", m_folder.c_str(), error.description.c_str());
        return false;
    }
    VNSoundKitDescriptor descriptor;
    if (auto parsed = Value::fromJSON(text); parsed && parsed->isDictionary())
        descriptor.root = std::move(*parsed);
    else
        return false;
    const std::string identifier = descriptor.root["SoundKitIdentifier"].stringValue();
    if (!isSafeIdentifier(identifier)) {
        logLine("Error while opening sound kit. The identifier \"%s\" of kit %s is not a plain name",
            identifier.c_str(), m_folder.c_str());
        return false;
    }
    const fs::path cache = cacheRoot() / cacheName(identifier, text, descriptor);
    std::string marker;
    std::error_code ec;
    // The cache is reused only when the folder exists, its marker text equals this format's and
    // the index opens; a build cut short has removed the marker, so it fails here.
    const bool current = fs::is_directory(cache, ec) && readWholeFile(cache / kMarkerName, marker)
        && marker == formatMarker() && readIndex(cache);
    if (!current) {
        m_slices.clear();
        if (!buildCache(cache, descriptor))
            return false;
    }

    Error mapError;
    m_leftMapFile = VNMemoryMappedFile::map(cache / kLeftName, true, &mapError);
    // The right file is mapped only when the left one was.
    m_rightMapFile = m_leftMapFile ? VNMemoryMappedFile::map(cache / kRightName, true, &mapError) : nullptr;
    if (!m_leftMapFile || !m_rightMapFile) {
        close();
        return false;
    }
    // The shorter file bounds the frames, so a slice inside m_mappedFrames lies in both channels.
    // Example: 4-byte frames and files of 40000 and 39996 bytes give 9999 frames.
    m_mappedFrames = std::min(m_leftMapFile->length(), m_rightMapFile->length()) / format.bytesPerFrame;
    // Voices play straight from these mappings on the render thread: read every page in
    // now, so a first note never waits for the disk there.
    for (const auto& file : { m_leftMapFile, m_rightMapFile }) {
        file->adviseWillNeed(0, file->length());
        // volatile keeps the page reads from being dropped as unused.
        volatile uint8_t sink = 0;
        for (uint64_t at = 0; at < file->length(); at += 4096)
            sink = sink + file->bytes()[at];
    }

    // Slices are named by identifier and hashed with sliceKey into the same keys the index stores.
    for (const Value& mapping : descriptor.root["Notes"].array()) {
        VNSoundKitNoteInfo note;
        note.introSlice = keyOf(mapping["IntroSlice"]);
        note.sustainSlice = keyOf(mapping["SustainSlice"]);
        note.releaseSlice = keyOf(mapping["ReleaseSlice"]);
        // Loop kits carry their lowest note as "StartNote".
        note.startNote = uint8_t(mapping.contains("StrartNote") ? mapping["StrartNote"].integerValue()
                                                                : mapping["StartNote"].integerValue());
        note.endNote = uint8_t(mapping["EndNote"].integerValue());
        note.baseNote = uint8_t(mapping["BaseNote"].integerValue());
        note.gain = uint8_t(mapping["Gain"].integerValue());
        m_notes.push_back(note);
    }
    return true;
}

std::string VNSoundKit::cacheName(
    const std::string& identifier, const std::string& descriptorText, const VNSoundKitDescriptor& descriptor) const
{
    // Two kits (or a kit and a loop) may carry one identifier: the cache belongs to this
    // folder and what it holds now, never to the identifier alone. The audio is known by
    // its files' sizes and change times, so a cached kit is not read whole to be found.
    uint64_t hash = fnv1a({});
    auto mix = [&](std::string_view bytes) {
        hash = fnv1a("\xFF", fnv1a(bytes, hash)); // ends each part, so parts never run together
    };
    std::error_code ec;
    // The absolute canonical folder, so one folder reached by two spellings shares one cache.
    mix(fs::weakly_canonical(fs::absolute(m_folder, ec), ec).string());
    mix(descriptorText);
    for (const Value& loop : descriptor.root["Loops"].array()) {
        const fs::path file = confinedPath(m_folder, loop["FileName"].stringValue());
        struct stat info { };
        // A loop outside the folder or one that cannot be stat'ed is left out of the hash.
        if (file.empty() || ::stat(file.c_str(), &info) != 0)
            continue;
        mix(std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "."
            + std::to_string(info.st_mtim.tv_nsec));
    }
    char suffix[24];
    // A dash and 16 hex digits; the buffer holds them and the terminator.
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
    return identifier + suffix;
}

bool VNSoundKit::readIndex(const fs::path& cache)
{
    std::FILE* index = std::fopen((cache / kIndexName).c_str(), "rb");
    // The earlier name is tried only when the new one is missing, not when it exists and fails to
    // open.
    if (!index && errno == ENOENT)
        index = std::fopen((cache / kEarlierIndexName).c_str(), "rb");
    if (!index)
        return false;
    uint8_t record[24];
    // Records are 24 bytes: offset, length, then key. A short final record ends the loop and is
    // ignored, and a repeated key keeps its last record.
    while (std::fread(record, 1, 16, index) == 16 && std::fread(record + 16, 1, 8, index) == 8)
        m_slices[getLE64(record + 16)] = { int64_t(getLE64(record)), int64_t(getLE64(record + 8)) };
    std::fclose(index);
    return true;
}

bool VNSoundKit::buildCache(const fs::path& cache, const VNSoundKitDescriptor& descriptor)
{
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec || !fs::is_directory(cache)) {
        logLine("Error while opening sound kit. %s",
            (ec ? ec : std::make_error_code(std::errc::not_a_directory)).message().c_str());
        return false;
    }
    addSkipBackupAttributeToItemAtURL(cache);
    // The marker goes first, so a build cut short is never taken for a finished one.
    fs::remove(cache / kMarkerName, ec);

    // Written as temporaries and renamed only by commit; every early return below removes them
    // through the destructors.
    PendingFile left(cache / kLeftName);
    PendingFile right(cache / kRightName);
    PendingFile index(cache / kIndexName);
    if (!left.stream() || !right.stream()) {
        logLine("Error while opening sound kit. Can't create the channel files in %s", cache.c_str());
        return false;
    }
    if (!index.stream()) {
        logLine("Error while opening sound kit. Can't create the slice index in %s", cache.c_str());
        return false;
    }
    // Loops are decoded back to back into the channel files, so base is the frame where the
    // current loop starts. Example: after a first loop of 44100 frames, offset 1000 of the second
    // loop is stored as frame 45100.
    int64_t base = 0;
    for (const Value& loop : descriptor.root["Loops"].array()) {
        const std::string name = loop["FileName"].stringValue();
        const fs::path file = confinedPath(m_folder, name);
        uint64_t frames = 0;
        // A rejected name decodes nothing, so its slices are capped to zero length.
        if (file.empty())
            logLine("Can't open audio URL %s/%s. It lies outside the kit folder", m_folder.c_str(), name.c_str());
        else
            frames = readAudioFile(file, left.stream(), right.stream());
        for (const Value& slice : loop["Slices"].array()) {
            const int64_t offset = slice["Offset"].integerValue();
            // The length is capped at what the loop decoded after the offset.
            const uint64_t length = std::min(uint64_t(slice["Length"].integerValue()), frames - uint64_t(offset));
            const uint64_t key = keyOf(slice["SliceIdentifier"]);
            const VNSoundKitSliceInfo info { int64_t(uint64_t(offset) + uint64_t(base)), int64_t(length) };
            m_slices[key] = info;
            uint8_t record[24];
            putLE64(record, uint64_t(info.offset));
            putLE64(record + 8, uint64_t(info.length));
            putLE64(record + 16, key);
            std::fwrite(record, 1, sizeof record, index.stream());
        }
        base += int64_t(frames);
    }
    // All three files are renamed into place before the marker is written, so a cache that carries
    // the marker has its data and index in place.
    if (!left.commit() || !right.commit() || !index.commit()) {
        logLine("Error while opening sound kit. Can't write the cache in %s: %s", cache.c_str(), std::strerror(errno));
        return false;
    }
    Error error;
    if (!writeFileAtomically(cache / kMarkerName, formatMarker(), &error)) {
        logLine("Error while opening sound kit. %s", error.description.c_str());
        return false;
    }
    return true;
}

uint64_t VNSoundKit::readAudioFile(const fs::path& url, std::FILE* left, std::FILE* right)
{
    uint64_t frames = 0;
    std::string message;
    const auto status
        = VNAudioFileDecoder::decodeIntoChannels(url, m_outputStreamFormat, left, right, &frames, &message);
    switch (status) {
    case VNAudioFileDecoder::Status::Decoded:
        break;
    case VNAudioFileDecoder::Status::CannotOpen:
        logLine("Can't open audio URL %s.", url.c_str());
        break;
    case VNAudioFileDecoder::Status::CannotConvert:
        logLine("Can't apply client data format on file  %s.", url.c_str());
        break;
    case VNAudioFileDecoder::Status::CannotRead:
    case VNAudioFileDecoder::Status::Refused:
        logLine("Can't read audio URL %s. %s", url.c_str(), message.c_str());
        break;
    }
    // What reached both channel files counts, so later loops stay aligned.
    return frames;
}

bool VNSoundKit::getAudioBufferList(
    AudioBufferList* bufferList, uint32_t* frames, uint8_t* gain, int32_t* pitch, uint8_t note) const noexcept
{
    const VNSoundKitNoteInfo* mapping = nullptr;
    // The first range that contains the note wins; later ranges overlapping it are never reached.
    for (const VNSoundKitNoteInfo& candidate : m_notes)
        if (candidate.startNote <= note && note <= candidate.endNote) {
            mapping = &candidate;
            break;
        }
    if (!mapping)
        return false;
    if (gain)
        *gain = mapping->gain;
    if (pitch)
        *pitch = (int32_t(note) - int32_t(mapping->baseNote)) * 100;
    // Only the intro slice is played.
    const auto slice = m_slices.find(mapping->introSlice);
    if (slice == m_slices.end() || !m_leftMapFile || !m_rightMapFile)
        return false;
    // Slices come from outside input and from an index that may be older than the
    // samples: whatever lies outside the mapped frames is cut off.
    const uint64_t bytesPerFrame = m_outputStreamFormat.bytesPerFrame;
    const int64_t offset = slice->second.offset;
    if (offset < 0 || uint64_t(offset) >= m_mappedFrames || slice->second.length <= 0)
        return false;
    uint64_t length = std::min(uint64_t(slice->second.length), m_mappedFrames - uint64_t(offset));
    // Buffer sizes are 32-bit byte counts, so the slice is cut before its bytes pass UINT32_MAX;
    // with 4-byte frames that is 1073741823 frames.
    length = std::min<uint64_t>(length, UINT32_MAX / bytesPerFrame);
    bufferList->numberBuffers = 2;
    // One buffer per channel of a non-interleaved pair, each starting at the slice's first frame
    // in that channel's mapping; the buffer list takes mutable pointers, hence the const_cast.
    bufferList->buffers[0] = { 1, uint32_t(length * bytesPerFrame),
        const_cast<uint8_t*>(m_leftMapFile->bytes()) + uint64_t(offset) * bytesPerFrame };
    bufferList->buffers[1] = { 1, uint32_t(length * bytesPerFrame),
        const_cast<uint8_t*>(m_rightMapFile->bytes()) + uint64_t(offset) * bytesPerFrame };
    if (frames)
        *frames = uint32_t(length);
    return true;
}
