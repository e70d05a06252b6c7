/*
 * Tests for the screens that import audio into a session. Small helpers first make real media
 * files with ffmpeg, read files back byte for byte, and measure how far a label's text stands out
 * from its background in pixels. The plain tests cover the item text rules, the Documents browser,
 * the playable list and its preview buttons. The fixture tests drive the add menu through a
 * navigation stack and check which tracks, alerts and files each choice leaves behind. The
 * music-library tests scan a tagged folder and import a song without touching the user's file.
 */
#include "SessionsTestSupport.h"

#include "AudioSession.h"
#include "KRDocumentsImportController.h"
#include "KRImportViewController.h"
#include "KRMusicLibrary.h"
#include "KRPlayableItemCell.h"
#include "KRPlayableItemsViewController.h"
#include "KRPreviewPlayer.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "KRiPodLibraryImportController.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNPalette.h"
#include "VNTemporaryFileURL.h"
#include "VnLoopsListViewController.h"

#include <QLabel>
#include <QToolButton>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so tests can compare a user's file before and after an
// import; a file that cannot be opened gives an empty string.
std::string bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// An audio file made by ffmpeg from a lavfi source (its own arguments, never outside input).
fs::path makeMedia(const fs::path& file, const std::string& arguments)
{
    // The parent folder is created here, so callers can name nested paths such as a subfolder of
    // the music folder directly.
    fs::create_directories(file.parent_path());
    // -nostdin keeps ffmpeg off the terminal's input and -y overwrites leftovers. The output path
    // is wrapped in single quotes so the shell sees it as one argument.
    const std::string command
        = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " '" + file.string() + "'";
    // EXPECT rather than ASSERT, so a failed ffmpeg run is reported with its command and the test
    // goes on to fail on the missing file.
    EXPECT_EQ(TestSupport::run(command), 0) << command;
    return file;
}

// A 440 Hz sine at 44.1 kHz lasting `seconds`. Extra ffmpeg options such as -ac 2 or -metadata
// come in through `tags` and follow the input, so they shape the output.
fs::path tone(const fs::path& file, double seconds, const std::string& tags = {})
{
    return makeMedia(file, "-f lavfi -i 'sine=f=440:sample_rate=44100:d=" + std::to_string(seconds) + "' " + tags);
}

TEST(KRPlayableItem, DurationsAndExtensions)
{
    // Durations are cut, not rounded, to mm:ss: 125.7 s gives 2 min 5 s, so "02:05", and 59.99
    // gives "00:59". Minutes do not roll into hours, so 3600 s gives "60:00". Zero and negative
    // durations give no text.
    for (const auto& [seconds, text] : { std::pair { 125.7, "02:05" }, std::pair { 0.0, "" }, std::pair { -3.0, "" },
             std::pair { 59.99, "00:59" }, std::pair { 3600.0, "60:00" } })
        EXPECT_EQ(KRPlayableItem::durationText(seconds).toStdString(), text) << seconds;
    // Only the last extension counts and case is ignored: "archive.wav.zip" is refused and
    // "Loop.Mp3" accepted. A bare "wav" or a name ending in a dot has no extension.
    for (const auto& [name, accepted] : { std::pair { "take.WAV", true }, std::pair { "song.mid", false },
             std::pair { "Loop.Mp3", true }, std::pair { "notes.txt", false }, std::pair { "wav", false },
             std::pair { "archive.wav.zip", false }, std::pair { "song.flac", false }, std::pair { "beat.SMF", false },
             std::pair { "x.", false }, std::pair { "old.sd2", false }, std::pair { "book.m4b", true } })
        EXPECT_EQ(KRPlayableItem::isAcceptedName(name), accepted) << name;
}

TEST_F(SessionsTest, TheDocumentsBrowserListsAcceptedFilesOneLevelDeep)
{
    const fs::path docs = Sandbox::documents();
    for (const char* name : { "take.WAV", "notes.txt", "song.mid" })
        std::ofstream(docs / name) << "x";
    // A folder whose name ends in an accepted extension must still not be listed.
    fs::create_directories(docs / "inner.wav"); // a folder, whatever its name
    fs::create_directories(docs / "sub");
    std::ofstream(docs / "sub" / "deep.wav") << "x";

    std::unique_ptr<KRDocumentsImportController> browser(KRDocumentsImportController::controller());
    std::vector<QString> titles;
    // Every listed item must be enabled, and its URL must be the Documents folder joined with its
    // title.
    for (const auto& item : browser->items()) {
        titles.push_back(item.title);
        EXPECT_TRUE(item.enabled);
        EXPECT_EQ(item.URL, (docs / item.title.toStdString()).string());
    }
    // Only take.WAV survives. notes.txt has a refused extension, inner.wav is a folder, and
    // sub/deep.wav lies below the top level.
    EXPECT_EQ(titles, (std::vector<QString> { "take.WAV" })) << "a MIDI file, which makes no track, is not offered";

    // A folder that does not exist gives an empty list rather than an error.
    std::unique_ptr<KRDocumentsImportController> missing(
        new KRDocumentsImportController(TestSupport::home() / "no-such-folder"));
    EXPECT_TRUE(missing->items().empty());
}

TEST_F(SessionsTest, APlayableListShowsLoadingThenItsRowsCentredAsABlock)
{
    KRPlayableItemsViewController list;
    list.view()->resize(400, 400);
    // While loading, the table has no rows and the footer carries the loading text.
    list.setLoading(true);
    EXPECT_EQ(list.tableView()->numberOfRows(0), 0);
    EXPECT_EQ(list.titleForFooter(list.tableView(), 0), "Loading...");

    KRPlayableItem titled;
    titled.title = "Only a title";
    KRPlayableItem full;
    full.title = "Song";
    full.album = "Album";
    full.artist = "Artist";
    full.duration = 125.7;
    full.URL = "/x.wav";
    KRPlayableItem disabled;
    disabled.title = "notes.txt";
    disabled.enabled = false;
    disabled.isDirectory = true;
    // Setting items ends the loading state and clears the footer.
    list.setItems({ titled, full, disabled });
    EXPECT_FALSE(list.loading());
    EXPECT_TRUE(list.titleForFooter(list.tableView(), 0).isEmpty());
    ASSERT_EQ(list.tableView()->numberOfRows(0), 3);

    auto* one = qobject_cast<KRPlayableItemCell*>(list.tableView()->cellForRow({ 0, 0 }));
    auto* three = qobject_cast<KRPlayableItemCell*>(list.tableView()->cellForRow({ 0, 1 }));
    auto* off = qobject_cast<KRPlayableItemCell*>(list.tableView()->cellForRow({ 0, 2 }));
    ASSERT_TRUE(one && three && off);
    // Label positions are read only after show(), once each cell has its row height.
    list.view()->show(); // cells are laid out at their row height once shown
    const int h = one->height();
    const int line = KRPlayableItemCell::kLineHeight;
    EXPECT_EQ(one->titleLabel()->y(), (h - line) / 2) << "one line, centred";
    EXPECT_EQ(three->titleLabel()->y(), (h - 3 * line) / 2) << "three lines, centred as a block";
    EXPECT_EQ(three->albumLabel()->y(), three->titleLabel()->y() + line);
    EXPECT_EQ(three->artistLabel()->y(), three->albumLabel()->y() + line);
    EXPECT_EQ(three->durationLabel()->text(), "02:05");
    // A row gets a play button only when its item has a URL.
    EXPECT_FALSE(one->playable()) << "no URL, no play button";
    EXPECT_TRUE(three->playable());
    EXPECT_FALSE(off->isEnabled());
    // A directory item shows a disclosure indicator even when the row is disabled.
    EXPECT_EQ(off->accessoryType(), VNTableViewCell::Accessory::DisclosureIndicator);

    // A failure empties the rows and puts its message in the footer, the same way loading does.
    list.setFailure("The listing failed: 500");
    EXPECT_EQ(list.tableView()->numberOfRows(0), 0);
    EXPECT_EQ(list.titleForFooter(list.tableView(), 0), "The listing failed: 500");
}

// The most a label's drawn text stands out from `ground`, read from the row's pixels.
double drawnContrast(QWidget* row, const QLabel* label, const QColor& ground)
{
    // The row is rendered offscreen, and the label's area is clipped to the image so pixelColor
    // stays in bounds.
    const QImage shot = row->grab().toImage();
    const QRect area = QRect(label->mapTo(row, QPoint(0, 0)), label->size()).intersected(shot.rect());
    // The maximum is taken over every pixel, so antialiased edges and background pixels never
    // lower the result. It starts at 1, so an empty area returns 1.
    double most = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            most = std::max(most, VNPalette::contrastRatio(shot.pixelColor(x, y), ground));
    return most;
}

// A selected row reads every text of it on the highlight, whatever draws it: a list row's
// title and its detail (a link colour), a cloud-folder row's size and artist lines (the
// quieter colour), in both palettes; unselected, each has its own colour again.
TEST_F(SessionsTest, EveryTextOfASelectedRowReadsOnTheHighlight)
{
    KRPlayableItem item;
    item.title = "Take.wav";
    // The album line carries a size text, to test a row whose second line is not an album name.
    item.album = KRPlayableItem::sizeText(2 * 1024 * 1024);
    item.artist = "Someone";
    item.URL = "/take.wav";
    for (const VNPalette::Contrast contrast : { VNPalette::Contrast::Normal, VNPalette::Contrast::High }) {
        SCOPED_TRACE(contrast == VNPalette::Contrast::High ? "high contrast" : "normal");
        const QPalette palette = VNPalette::palette(contrast);
        auto* cloudRow = new KRPlayableItemCell(QString());
        cloudRow->configure(item, false);
        auto* listRow = new VNTableViewCell(VNTableViewCell::CellStyle::Value1);
        listRow->textLabel()->setText("Output");
        listRow->detailTextLabel()->setText("Main Output");
        listRow->setAccessoryType(VNTableViewCell::Accessory::Checkmark);
        // Both rows are checked the same way. Each is handed to `owned` on entry, so it is deleted
        // when its iteration ends.
        for (VNTableViewCell* row : std::vector<VNTableViewCell*> { cloudRow, listRow }) {
            std::unique_ptr<VNTableViewCell> owned(row);
            row->setPalette(palette);
            row->resize(400, 64);
            // Layout is forced, so the labels have their positions and sizes before the first
            // grab.
            row->layoutSubviews();
            const QColor highlight = palette.color(QPalette::Highlight);
            const QColor base = palette.color(QPalette::Base);
            // Contrasts against Base are recorded first, so that after deselecting the same labels
            // can be compared in the same findChildren order.
            std::vector<double> unselected;
            for (const QLabel* label : row->findChildren<QLabel*>())
                if (label->isVisibleTo(row) && !label->text().isEmpty())
                    unselected.push_back(drawnContrast(row, label, base));
            row->setRowSelected(true);
            size_t labels = 0;
            for (const QLabel* label : row->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(row) || label->text().isEmpty())
                    continue;
                ++labels;
                // Each visible, non-empty label must reach a contrast of at least 4.5 against the
                // highlight colour.
                EXPECT_GE(drawnContrast(row, label, highlight), 4.5) << label->text().toStdString();
            }
            // At least two labels must be checked, so a row whose detail text went missing cannot
            // pass on its title alone.
            EXPECT_GE(labels, 2u);
            row->setRowSelected(false);
            std::vector<double> again;
            for (const QLabel* label : row->findChildren<QLabel*>())
                if (label->isVisibleTo(row) && !label->text().isEmpty())
                    again.push_back(drawnContrast(row, label, base));
            // The values must match exactly, so any colour left over from the selected state fails
            // here.
            EXPECT_EQ(again, unselected) << "deselected, each text has its own colour again";
        }
    }
}

TEST_F(SessionsTest, OnePreviewAtATimeTogglesFromTheRowsPlayButtons)
{
    AudioDeviceOptions options;
    // The Null backend lets previews start without an audio device. The shared device options are
    // saved first and put back at the end, because the session is shared with later tests.
    options.backend = AudioBackend::Null;
    const AudioDeviceOptions saved = AudioSession::shared().deviceOptions();
    AudioSession::shared().setDeviceOptions(options);
    std::vector<KRPlayableItem> items(2);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].title = QString("tone %1").arg(i);
        // Tones last 20 s, so neither preview can end by itself while the test runs.
        items[i].URL = tone(TestSupport::home() / ("tone" + std::to_string(i) + ".wav"), 20).string();
    }
    KRPlayableItemsViewController list(items);
    list.view()->resize(400, 400);
    auto press = [&](int row) {
        qobject_cast<KRPlayableItemCell*>(list.tableView()->cellForRow({ 0, row }))->playButton()->click();
    };
    auto marked = [&](int row) {
        return qobject_cast<KRPlayableItemCell*>(list.tableView()->cellForRow({ 0, row }))->playing();
    };
    KRPreviewPlayer& player = KRPreviewPlayer::shared();

    press(0);
    EXPECT_EQ(list.playingRow(), 0);
    EXPECT_TRUE(marked(0));
    EXPECT_EQ(player.location(), items[0].URL);
    // Pressing a second row moves the mark to it and the shared player to its file, so at most one
    // row plays at a time.
    press(1);
    EXPECT_EQ(list.playingRow(), 1);
    EXPECT_FALSE(marked(0));
    EXPECT_TRUE(marked(1));
    EXPECT_EQ(player.location(), items[1].URL);
    // Pressing the playing row again stops it: playingRow becomes -1 and the player is idle.
    press(1);
    EXPECT_EQ(list.playingRow(), -1);
    EXPECT_FALSE(marked(1));
    EXPECT_FALSE(player.isPlaying());

    std::ofstream(TestSupport::home() / "bad.wav") << "not audio";
    KRPlayableItem bad;
    bad.title = "bad";
    bad.URL = (TestSupport::home() / "bad.wav").string();
    // A file with a .wav name but no audio in it checks the case where starting the preview fails.
    list.setItems({ bad });
    press(0);
    EXPECT_EQ(list.playingRow(), -1) << "a preview that cannot start marks nothing";
    AudioSession::shared().setDeviceOptions(saved);
}

class KRAddMenuTest : public SessionsTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, since the menu is built over its model.
        SessionsTest::SetUp();
        menu = new KRImportViewController(model());
        navigation = std::make_unique<VNNavigationController>(menu);
        navigation->view()->resize(400, 500);
    }
    KRImportViewController* menu = nullptr;
    std::unique_ptr<VNNavigationController> navigation;
};

TEST_F(KRAddMenuTest, TheThreeTrackKindsAddMonoStereoAndMusicTracks)
{
    auto session = untitledSession();
    menu->createNewTrack();
    auto* kinds = qobject_cast<VNListViewController*>(navigation->topViewController());
    ASSERT_NE(kinds, nullptr);
    EXPECT_EQ(kinds->items(), (QVariantList { "Mono/Voice", "Stereo", "MIDI" }));
    // Each row adds one track. Track types follow the row order: 1 for Mono/Voice, 2 for Stereo
    // and 3 for MIDI.
    for (int row : { 0, 1, 2 })
        kinds->tableView()->selectRow({ 0, row });
    ASSERT_EQ(session->tracks().size(), 3u);
    for (int i : { 0, 1, 2 })
        EXPECT_EQ(session->tracks()[size_t(i)]->type(), i + 1);
}

TEST_F(KRAddMenuTest, TheNinetySeventhTrackIsRefusedAndTheUserIsTold)
{
    auto session = untitledSession();
    // The session is filled to exactly KRModel::maxTracksNumber(); each of these adds must
    // succeed.
    for (unsigned i = 0; i < KRModel::maxTracksNumber(); ++i)
        ASSERT_TRUE(KRImportViewController::addEmptyTrack(model(), 0));
    // One more add returns false, adds no track and shows an alert whose message must name the
    // limit.
    EXPECT_FALSE(KRImportViewController::addEmptyTrack(model(), 1));
    EXPECT_EQ(session->tracks().size(), KRModel::maxTracksNumber());
    ASSERT_NE(shownAlert(), nullptr);
    EXPECT_TRUE(shownAlert()->message().contains("96")) << shownAlert()->message().toStdString();
}

TEST_F(KRAddMenuTest, ADocumentsFileBecomesATrackAndStaysWhereItWas)
{
    auto session = untitledSession();
    const fs::path file
        = makeMedia(Sandbox::documents() / "stereo.wav", "-f lavfi -i 'sine=f=440:sample_rate=44100:d=0.5' -ac 2");
    const fs::path broken = Sandbox::documents() / "broken.mp3";
    std::ofstream(broken) << "not audio";
    const std::string before = bytes(file);
    menu->importFromDocumentsFolder();
    auto* browser = qobject_cast<KRDocumentsImportController*>(navigation->topViewController());
    ASSERT_NE(browser, nullptr);
    // Both files are listed, including the broken one, since only the name decides what is
    // offered. Rows are in name order, so broken.mp3 comes before stereo.wav.
    ASSERT_EQ(browser->items().size(), 2u);
    browser->view()->resize(400, 400);

    browser->tableView()->selectRow({ 0, 1 }); // stereo.wav
    // The import finishes asynchronously, so the test polls for the track instead of checking at
    // once.
    ASSERT_TRUE(waitFor([&] { return session->tracks().size() == 1; }));
    EXPECT_EQ(session->tracks()[0]->type(), 2);
    // Importing reads the Documents file and leaves it unchanged.
    EXPECT_EQ(bytes(file), before);

    browser->tableView()->selectRow({ 0, 0 }); // broken.mp3
    // A file that cannot be decoded produces an "Import Failed" alert, adds no track and stays on
    // disk.
    ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->title(), "Import Failed");
    EXPECT_EQ(session->tracks().size(), 1u) << "a file that is not audio adds no track";
    EXPECT_TRUE(fs::exists(broken));
}

TEST_F(KRAddMenuTest, TheLoopsListIsEmptyWithoutItsFolderAndListsItsEntries)
{
    untitledSession();
    menu->openVNLoops();
    auto* loops = qobject_cast<VnLoopsListViewController*>(navigation->topViewController());
    ASSERT_NE(loops, nullptr);
    EXPECT_TRUE(loops->items().isEmpty());
    fs::create_directories(Sandbox::documents() / "vnloop" / "Funk.vnloop");
    fs::create_directories(Sandbox::documents() / "vnloop" / "beat.vnloop");
    // Folders ending in .vnloop count as loops. The expected order ignores case, because "beat"
    // comes before "Funk" even though "F" sorts before "b" in byte order.
    EXPECT_EQ(VnLoopsListViewController::storedLoopNames(), (QStringList { "beat.vnloop", "Funk.vnloop" }));
}

// No session is opened here, so the menu must enable exactly one row. Every disabled row must
// carry a tooltip that explains why.
TEST_F(KRAddMenuTest, WithoutASessionOnlyNewSessionIsOffered)
{
    VNTableView* table = menu->tableView();
    table->reloadData();
    int enabled = 0;
    for (int section = 0; section < table->numberOfSections(); ++section)
        for (int row = 0; row < table->numberOfRows(section); ++row) {
            VNTableViewCell* cell = table->cellForRow({ section, row });
            enabled += cell->isEnabled();
            if (!cell->isEnabled()) {
                EXPECT_FALSE(cell->toolTip().isEmpty()) << cell->objectName().toStdString();
            }
        }
    EXPECT_EQ(enabled, 1);
    EXPECT_TRUE(table->findChild<VNTableViewCell*>("createNewSession")->isEnabled());
}

class KRMusicLibraryTest : public SessionsTest { };

TEST_F(KRMusicLibraryTest, TheMusicFolderListsSongsWithTheirTagsAndLeavesVideosOut)
{
    const fs::path music = KRMusicLibrary::musicFolder();
    // The files cover tagged MP3, tagged AAC in a subfolder, an untagged WAV, a video with sound,
    // a text file and a file inside a hidden folder.
    tone(music / "b.mp3", 1.5, "-metadata title='Beta' -metadata artist='Zed' -metadata album='One'");
    tone(music / "Albums" / "a.m4a", 2.0,
        "-c:a aac -metadata title='Alpha' -metadata artist='Amy' -metadata album='Two'");
    tone(music / "untagged.wav", 0.5);
    makeMedia(music / "clip.mp4", "-f lavfi -i testsrc=d=1:s=64x64 -f lavfi -i 'sine=d=1' -shortest -c:v mpeg4");
    std::ofstream(music / "cover.txt") << "x";
    tone(music / ".hidden" / "h.wav", 0.5);

    std::vector<KRMusicLibrary::Song> songs = KRMusicLibrary::scan(music);
    ASSERT_TRUE(KRMusicLibrary::sortForQuery("songs", songs));
    std::vector<std::string> titles;
    for (const auto& song : songs)
        titles.push_back(song.title);
    // Only three songs are found: the subfolder is scanned, while the hidden folder, the video and
    // the text file are left out. The untagged file takes its title from its file name without the
    // extension.
    EXPECT_EQ(titles, (std::vector<std::string> { "Alpha", "Beta", "untagged" }));
    EXPECT_EQ(songs[1].artist, "Zed");
    EXPECT_EQ(songs[1].album, "One");
    // The duration is checked within 0.1 s, because AAC encoding can pad the length a little.
    EXPECT_NEAR(songs[0].duration, 2.0, 0.1);
    ASSERT_TRUE(KRMusicLibrary::sortForQuery("artists", songs));
    EXPECT_EQ(songs.back().artist, "Zed");
    // An unknown query name returns false and does nothing, so only known sorts can run.
    EXPECT_FALSE(KRMusicLibrary::sortForQuery("deleteEverything", songs)) << "unknown queries run nothing";
}

TEST_F(KRMusicLibraryTest, AChosenSongBecomesATrackThroughATemporaryCopyAndTheSongIsUntouched)
{
    auto session = untitledSession();
    const fs::path song = tone(KRMusicLibrary::musicFolder() / "song.mp3", 1.0, "-ac 2 -metadata title='Song'");
    const std::string before = bytes(song);
    // The write time is recorded as well as the bytes, so rewriting the file with the same content
    // would still fail the test.
    const auto before_time = fs::last_write_time(song);

    auto* library = new KRiPodLibraryImportController(model());
    auto navigation = std::make_unique<VNNavigationController>(library);
    navigation->view()->resize(400, 400);
    KRPlayableItemsViewController* list = library->showQuery("songs", "Songs");
    ASSERT_NE(list, nullptr);
    // The library is scanned asynchronously, so the list is polled until loading ends before rows
    // are read.
    ASSERT_TRUE(waitFor([&] { return !list->loading(); }));
    ASSERT_EQ(list->items().size(), 1u);
    list->view()->resize(400, 400);
    list->tableView()->selectRow({ 0, 0 });
    ASSERT_TRUE(waitFor([&] { return session->tracks().size() == 1; }));
    EXPECT_EQ(session->tracks()[0]->type(), 2);
    EXPECT_EQ(bytes(song), before) << "the user's file is byte-identical";
    EXPECT_EQ(fs::last_write_time(song), before_time);
    // Nothing of the conversion is left in the private temporary folder.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : fs::directory_iterator(VNPrivateTemporaryFolder()))
            if (entry.path().extension() == ".wav")
                return false;
        return true;
    }));
    // A playlists query gives no list.
    EXPECT_EQ(library->showQuery("playlists", "Playlists"), nullptr);
}

} // namespace
