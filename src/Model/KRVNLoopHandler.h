#pragma once

// Loops: a short phrase cut into slices, one audio file per slice, placed in time by an
// "Info.plist" ({"audio": [{"position": seconds, "file": name}], "tempo", "measures"}).
// Loops arrive as tar archives (".vnloop") whose entries lie under one folder "vnloop".
// Importing one turns the slices into a sound kit stored in `<Documents>/vnloop/<name>`
// (its "SoundKit.json" written from the property list) and adds to the current session
// a music track that plays the slices as notes through a new instrument instance, with
// its segment repeated as often as the user asks.
//
// Everything an import takes from outside is checked: the archive is unpacked by the tar
// reader (which refuses names that leave its folder) into a fresh private folder, off the
// main thread with its progress shown, under the caps of session packages and what the
// disk can spare; only "vnloop/Info.plist" and the slice files it names are unpacked, so
// the stored loop holds nothing else. A slice is used only when its "file" is one plain
// name of a regular audio file in the loop folder. An archive that cannot be unpacked,
// lacks "vnloop/Info.plist" or holds no usable slice is refused with an error, adds no
// track and leaves nothing behind; the user is told why, naming the loop as they know it
// (the archive they opened, the stored loop they chose), never a folder it was unpacked
// into. The errors the operations below fill say why only, to follow "the loop ... could
// not be imported:". Each question keeps its own archive and loop name, so
// two imports confirmed in any order keep theirs. The repeat count is the answer read as
// an integer (0 when it is not a number); a negative count or one above 1000 is refused
// with a message.
//
// Main thread only: the questions, and the work they schedule on the main queue. The
// handler outlives the imports it starts (isImporting()).

#include "Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KRModel;
class KRPlugin;
class KRSessionManager;
class KRSoundTrack;
class KRTrackSegment;

class KRVNLoopHandler {
public:
    static constexpr const char* kStoredLoopsFolderName = "vnloop";
    static constexpr const char* kArchiveFolderName = "vnloop";
    static constexpr const char* kLoopExtension = "vnloop";
    static constexpr long kMaximumRepeatCount = 1000;

    // A model's own is KRModel::loopHandler().
    KRVNLoopHandler(KRModel& model, KRSessionManager& manager);

    // Asks for the repeat count ("Import"), then imports the archive at the file URL and
    // adds its track. False (nothing asked) for a URL that names no file.
    bool handleOpenURL(const std::string& url);
    // Asks ("Import"), then adds the track of a loop stored in `<Documents>/vnloop`.
    bool openVNLoopAtURL(const std::filesystem::path& folder);
    // Asks ("Add"), then adds that many copies of the segment end to end after it.
    void addLoopWithSelectedSegment(std::shared_ptr<KRTrackSegment> segment, std::shared_ptr<KRSoundTrack> track);

    // Adds the music track and `count` segments (at least one) of the stored loop
    // `fileName`, played by a new instance of the first instrument plug-in. False, with
    // error filled and nothing added, when the loop cannot be read or the session takes
    // no further track.
    bool createTrackAndSegmentWithNumber(unsigned long count, const std::string& fileName, Error* error = nullptr);

    // Whether an archive is being unpacked; its track follows on the main queue.
    bool isImporting() const { return m_importsUnderWay > 0; }

    // Every instrument plug-in of the model, in the model's order.
    std::vector<std::shared_ptr<KRPlugin>> plugins() const;

    // Writes "SoundKit.json" into `<path>/vnloop` from its "Info.plist", with `fileName` as
    // the kit's identifier. False, with error filled, when there is no usable slice.
    bool createSoundKitJsonWithDataAtPath(
        const std::filesystem::path& path, const std::string& fileName, Error* error = nullptr);
    // Moves `<path>/vnloop` to the stored-loops folder as `fileName` (made when missing).
    bool saveKitAtDocDirectory(const std::filesystem::path& path, const std::string& fileName, Error* error = nullptr);

    static std::filesystem::path documentDirectory();
    static std::filesystem::path storedLoopsFolder();
    // A free loop folder in the stored-loops folder: the safe title with ".vnloop", or
    // "-2.vnloop", "-3.vnloop"... when taken.
    std::filesystem::path recommendedURLForTitle(std::string_view title) const;

private:
    void askForCount(const char* confirm, std::function<void(unsigned long count)> work);
    void importArchive(const std::filesystem::path& archive, std::string fileName, unsigned long count);
    // Unpacks the loop of `archive` and stores it as the kit `fileName` (another free name
    // when that was taken meanwhile). Any thread.
    bool unpackArchive(const std::filesystem::path& archive, std::string& fileName,
        const std::function<void(uint64_t read, uint64_t total)>& progress, Error* error);
    bool addCopiesOfSegment(unsigned long count, const std::shared_ptr<KRTrackSegment>& segment,
        const std::shared_ptr<KRSoundTrack>& track);
    void saveCurrentSession();

    KRModel& m_model;
    KRSessionManager& m_manager;
    int m_importsUnderWay = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // gone with the handler
};
