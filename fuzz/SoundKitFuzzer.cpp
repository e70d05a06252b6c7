// Sound kits (`VNSoundKit`), played through the sampler. The input is a kit's
// "SoundKit.json", optionally followed by a line "#slices.bin" and the bytes of the
// cache's slice index, which replace the index the first open built before the
// sampler opens the kit again. The kit folder holds "a.wav" (256 stereo frames),
// "m.wav" (512 mono frames) and "out.wav", a link to a 7-frame file beside the kit.
//
// Whatever the descriptor and index say: nothing is written outside the kit's own
// cache folder, no file outside the kit folder is decoded (the mapped frames stay a
// multiple of 256), every slice a note plays lies inside the mapped frames, and a
// render of every mapped note completes.

#include "AtomicFile.h"
#include "FuzzSupport.h"
#include "VNSampleFormat.h"
#include "VNSamplerAudioUnit.h"
#include "VNSoundKit.h"
#include "Value.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 44100;

std::string waveFile(uint16_t channels, uint32_t frames)
{
    const auto le = [](std::string& out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char(value >> (8 * i)));
    };
    const uint32_t dataBytes = frames * channels * 2;
    std::string wave = "RIFF";
    le(wave, 36 + dataBytes, 4);
    wave += "WAVEfmt ";
    le(wave, 16, 4);
    le(wave, 1, 2);
    le(wave, channels, 2);
    le(wave, uint32_t(kRate), 4);
    le(wave, uint32_t(kRate) * channels * 2, 4);
    le(wave, channels * 2u, 2);
    le(wave, 16, 2);
    wave += "data";
    le(wave, dataBytes, 4);
    for (uint32_t i = 0; i < frames * channels; ++i)
        le(wave, uint32_t(int16_t((i * 97) % 20000 - 10000)), 2);
    return wave;
}

struct Stamp {
    uintmax_t size = 0;
    fs::file_time_type time;
    bool operator==(const Stamp&) const = default;
};

bool isWithin(const fs::path& path, const fs::path& folder)
{
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)unused;
    return end == folder.end();
}

// Every file and folder under `root` but `skip`, what lies in it and the folders
// that lead to it (made when the cache is).
std::map<fs::path, Stamp> snapshot(const fs::path& root, const fs::path& skip)
{
    std::map<fs::path, Stamp> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path path = it->path();
        if (!skip.empty() && (isWithin(path, skip) || (isWithin(skip, path) && it->is_directory())))
            continue;
        Stamp stamp;
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            stamp.size = it->file_size(ignored);
        stamp.time = it->last_write_time(ignored);
        files[path] = stamp;
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view separator = "\n#slices.bin\n";
    const size_t split = input.find(separator);
    const std::string_view descriptor = input.substr(0, split);
    const bool hasIndex = split != std::string_view::npos;
    const std::string_view index = hasIndex ? input.substr(split + separator.size()) : std::string_view();

    const fs::path root = FuzzSupport::scratch();
    std::error_code ignored;
    fs::remove_all(VNSoundKit::cacheRoot(), ignored);
    const fs::path box = FuzzSupport::freshFolder("soundkit");
    const fs::path folder = box / "kit";
    fs::create_directory(folder);
    static const std::string stereo = waveFile(2, 256);
    static const std::string mono = waveFile(1, 512);
    static const std::string outside = waveFile(2, 7);
    writeFileAtomically(folder / "a.wav", stereo);
    writeFileAtomically(folder / "m.wav", mono);
    writeFileAtomically(box / "outside.wav", outside);
    fs::create_symlink("../outside.wav", folder / "out.wav");
    writeFileAtomically(folder / "SoundKit.json", descriptor);

    // The cache root is emptied for every input, so what appears in it is this kit's
    // cache, named by its identifier and a hash of the folder and its audio.
    std::string identifier;
    if (const auto parsed = Value::fromJSON(std::string(descriptor)); parsed && parsed->isDictionary()) {
        if (VNSoundKit::isSafeIdentifier((*parsed)["SoundKitIdentifier"].stringValue()))
            identifier = (*parsed)["SoundKitIdentifier"].stringValue();
    }
    const auto before = snapshot(root, VNSoundKit::cacheRoot());
    fs::path cache;
    auto findCache = [&] {
        std::error_code listed;
        for (const auto& entry : fs::directory_iterator(VNSoundKit::cacheRoot(), listed))
            if (entry.path().filename().string().rfind(identifier + "-", 0) == 0)
                cache = entry.path();
    };

    const StreamDescription format = VNSampleFormat::floatFormat(kRate, 2);
    const auto kit = std::make_shared<VNSoundKit>(folder);
    kit->setOutputStreamFormat(format);
    if (kit->open()) {
        if (!identifier.empty())
            findCache();
        if (cache.empty())
            FuzzSupport::broken("a kit without a plain identifier opened");
        if (kit->mappedFrames() % 256 != 0)
            FuzzSupport::broken("a file outside the kit folder was decoded");
        kit->close();
        if (hasIndex)
            writeFileAtomically(cache / "slices.bin", index);

        // Shared, as its voices refer back to it.
        const auto owner = std::make_shared<VNSamplerAudioUnit>();
        VNSamplerAudioUnit& sampler = *owner;
        sampler.setOutputStreamFormat(&format);
        sampler.setSoundKit(kit);
        if (sampler.initialize() && sampler.start()) {
            for (unsigned note = 0; note < 128; ++note) {
                AudioBufferList list {};
                uint32_t frames = 0;
                uint8_t gain = 0;
                int32_t pitch = 0;
                if (!kit->getAudioBufferList(&list, &frames, &gain, &pitch, uint8_t(note)))
                    continue;
                const VNSoundKitNoteInfo* mapping = nullptr;
                for (const VNSoundKitNoteInfo& candidate : kit->notes())
                    if (candidate.startNote <= note && note <= candidate.endNote) {
                        mapping = &candidate;
                        break;
                    }
                const auto slice = mapping ? kit->slices().find(mapping->introSlice) : kit->slices().end();
                if (slice == kit->slices().end() || slice->second.offset < 0
                    || uint64_t(slice->second.offset) + frames > kit->mappedFrames() || list.numberBuffers != 2)
                    FuzzSupport::broken("a note plays outside the mapped samples");
                float sum = 0;
                for (uint32_t channel = 0; channel < 2; ++channel) {
                    const float* samples = static_cast<const float*>(list.buffers[channel].data);
                    for (uint32_t i = 0; i < frames; ++i)
                        sum += samples[i];
                }
                (void)sum;
                sampler.startNote(uint8_t(note), 0, 100);
            }
            constexpr uint32_t kFrames = 512;
            std::vector<float> left(kFrames), right(kFrames);
            for (int cycle = 0; cycle < 2; ++cycle) {
                AudioBufferList out {};
                out.numberBuffers = 2;
                out.buffers[0] = { 1, kFrames * 4, left.data() };
                out.buffers[1] = { 1, kFrames * 4, right.data() };
                uint32_t flags = 0;
                const AudioTimeStamp time;
                VNAudioUnit::pull(sampler, &out, kFrames, &time, &flags);
            }
            sampler.stop();
        }
        sampler.uninitialize();
    }

    if (snapshot(root, VNSoundKit::cacheRoot()) != before)
        FuzzSupport::broken("a kit open wrote outside the kit's cache folder");
    return 0;
}
