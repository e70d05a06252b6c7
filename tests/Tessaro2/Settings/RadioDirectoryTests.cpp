// The radio station screens against a loopback directory: the three exchanges, the
// caches and their freshness, what is refused of the network's data, failures that end
// "Loading...", the secret key kept out of the log, and a station's preview heard on
// the null device.

#include "SettingsTestSupport.h"

#include "VNTableViewCell.h"

#include <QLabel>

#include "SCRadioGenresViewController.h"
#include "SCRadioSelectionViewController.h"

#include "LoopbackServer.h"

#include "AudioSession.h"
#include "KRPreviewPlayer.h"
#include "SCRadioDirectory.h"
#include "SCRadioInput.h"
#include "Sandbox.h"
#include "UserDefaults.h"
#include "VNNavigationController.h"

#include <atomic>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// The developer key put into the settings. Tests check that each directory request carries it and
// that stderr never shows it.
constexpr const char* kKey = "K3yOfSixteenChar";

// A directory with two genres and, per genre, stations whose playlists the test sets.
struct FakeDirectory {
    // The HTTP server runs its handlers on its own threads. That is why the fields the tests
    // change are atomics or are guarded by mutex.
    TestSupport::LoopbackServer loopback;
    // Guards searches, genreIds, keys, playlistFile and secondStation between handler threads and
    // the test thread.
    std::mutex mutex;
    // Query parameters in the order requests arrived. keys gets an entry for every genre and
    // station request, including empty ones when "k" is absent.
    std::vector<std::string> searches, genreIds, keys;
    std::atomic<int> genreRequests { 0 }, stationRequests { 0 };
    // Any value other than 200 makes the genre and station handlers answer with that status and no
    // body. /tunein is not affected.
    std::atomic<int> status { 200 };
    // While true, answer() holds the genre and station handlers in a sleep loop, so the client's
    // request times out first.
    std::atomic<bool> silent { false };
    // Each /tunein playlist names this URL with "?station=<id>" added. Station 11 gets this URL
    // followed by "?station=11".
    std::string playlistFile = "http://127.0.0.1:1/stream";
    std::string secondStation = "Loud"; // its name, which a test changes to tell a fresh list
    std::string stream; // the bytes of "/stream"

    FakeDirectory()
    {
        auto& server = loopback.server();
        // Two genres: one whose name needs HTML entity decoding, and one whose id is a string with
        // path characters.
        server.Get("/genre/primary", [this](const httplib::Request& request, httplib::Response& response) {
            ++genreRequests;
            remember(request);
            answer(response, R"({"response":{"statusCode":200,"statusText":"Ok","data":{"genrelist":{"genre":[
                {"name":"Rock &amp; Roll","id":7},{"name":"Sneaky","id":"../x"}]}}}})");
        });
        // The stations are read under the lock so a test can rename the second one between
        // fetches. br and lc come as a number for the first station and as strings for the second.
        server.Get("/station/advancedsearch", [this](const httplib::Request& request, httplib::Response& response) {
            ++stationRequests;
            remember(request);
            std::string second;
            {
                std::lock_guard lock(mutex);
                second = R"({"name":")" + secondStation + R"(","br":"64","genre":"Noise","lc":"5","id":12})";
            }
            answer(response,
                R"({"response":{"statusCode":200,"statusText":"Ok","data":{"stationlist":{"station":[
                {"name":"Caf&#233; FM","br":128,"genre":"Pop &amp; Rock","lc":0,"id":11},)"
                    + second + "]}}}}");
        });
        // This handler does not go through answer(), so status and silent do not affect it.
        server.Get("/tunein", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            response.set_content("[playlist]\nnumberofentries=1\nFile1=" + playlistFile
                    + "?station=" + request.get_param_value("id") + "\nTitle1=x\n",
                "audio/x-scpls");
        });
        server.Get("/stream", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(stream, "audio/wav");
        });
        loopback.start();
        UserDefaults& defaults = UserDefaults::standard();
        // Points the directory's URL and tune-in settings at the started server, so every exchange
        // stays on the loopback.
        defaults.setString(SCRadioDirectory::kBaseURLSetting, loopback.url());
        defaults.setString(SCRadioDirectory::kTuneInURLSetting, loopback.url("/tunein"));
        defaults.setString(SCRadioDirectory::kDeveloperKeySetting, kKey);
        // With 1500 ms a held request fails quickly. The destructor sets the timeout back to 30000
        // ms.
        SCRadioDirectory::setRequestTimeout(std::chrono::milliseconds(1500));
    }
    ~FakeDirectory()
    {
        // Clearing silent first lets a handler still in the sleep loop return, so stop() is not
        // left waiting on it.
        silent = false;
        loopback.stop();
        SCRadioDirectory::setRequestTimeout(std::chrono::milliseconds(30000));
    }
    void remember(const httplib::Request& request)
    {
        std::lock_guard lock(mutex);
        keys.push_back(request.get_param_value("k"));
        if (request.has_param("search"))
            searches.push_back(request.get_param_value("search"));
        if (request.has_param("genre_id"))
            genreIds.push_back(request.get_param_value("genre_id"));
    }
    // Holds the reply while silent is set, then answers with the failing status or the JSON body.
    void answer(httplib::Response& response, const std::string& body)
    {
        while (silent.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (status != 200) {
            response.status = status;
            return;
        }
        response.set_content(body, "application/json");
    }
};

// Fixture for the radio screens. SetUp adds a radio input instance named "radio" and opens the
// genre screen for it. directory is a member, so the loopback server and its settings exist before
// SetUp opens any screen.
class RadioDirectoryTest : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        ASSERT_TRUE(model->addEffectWithPlugin(SCRadioInputPlugin::plugin(), "radio"));
        genres = std::make_unique<VNNavigationController>(
            SCRadioGenresViewController::controllerWithInstance(*model, "radio"));
        // The genre screen is the stack's root, which is why the static_cast holds.
        screen = static_cast<SCRadioGenresViewController*>(genres->topViewController());
    }
    void TearDown() override
    {
        // Destroys the screens, built from *model, before the base fixture's teardown runs.
        genres.reset();
        SettingsFixture::TearDown();
    }
    // Runs the main loop and processes Qt events until done() holds. This lets results posted from
    // loading threads reach the screens. Returns false if seconds pass first.
    bool waitFor(const std::function<bool()>& done, double seconds = 20)
    {
        return loop.runUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            seconds);
    }
    // Sets a file's modification time that many seconds in the past.
    static void age(const fs::path& file, double seconds)
    {
        // The double seconds are converted to the file clock's duration. 7300 makes the file about
        // 2 h 1 min old.
        fs::last_write_time(file,
            fs::file_time_type::clock::now()
                - std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(seconds)));
    }
    // Waits until the list stops loading. It still returns the list when the wait times out, so
    // later checks report what failed.
    SCRadioSelectionViewController* loaded(SCRadioSelectionViewController* list)
    {
        EXPECT_NE(list, nullptr);
        EXPECT_TRUE(waitFor([&] { return !list->loading(); }));
        return list;
    }

    FakeDirectory directory;
    // The radio input's setting of that key, which the screen changes.
    std::string setting(const std::string& key) const
    {
        const Value::Dictionary parameters = model->effectForName("radio")->parameters;
        const auto found = parameters.find(key);
        // A key the instance lacks reads as an empty string.
        return found == parameters.end() ? std::string() : found->second.stringValue();
    }
    std::unique_ptr<VNNavigationController> genres;
    SCRadioGenresViewController* screen = nullptr;
};

} // namespace

TEST_F(RadioDirectoryTest, GenresComeFromAFreshCacheAndAreFetchedWhenStale)
{
    // Loading the view starts the genre fetch. Nothing is cached yet, so one request is made.
    genres->view();
    ASSERT_TRUE(waitFor([&] { return !screen->loadingGenres(); }));
    ASSERT_EQ(screen->numberOfRadioStations(), 2);
    EXPECT_EQ(directory.genreRequests.load(), 1);
    EXPECT_EQ(directory.keys.front(), kKey);
    EXPECT_TRUE(fs::exists(SCRadioDirectory::genresCacheFile()));
    VNTableView* table = screen->tableView();
    table->resize(280, 400);
    table->reloadData();
    // Genres are in section 1, and "&amp;" is decoded to "&".
    EXPECT_EQ(table->cellForRow({ 1, 0 })->textLabel()->text(), "Rock & Roll");

    // Fresh: shown from the cache, no request.
    SCRadioGenresViewController again(*model, "radio");
    again.view();
    // The cache file was just written, so this screen loads from it without asking the server.
    ASSERT_TRUE(waitFor([&] { return !again.loadingGenres(); }));
    EXPECT_EQ(again.numberOfRadioStations(), 2);
    EXPECT_EQ(directory.genreRequests.load(), 1);

    // Older than two hours: fetched again and rewritten.
    age(SCRadioDirectory::genresCacheFile(), 7300);
    // Saves the aged timestamp so the refetch can be shown to rewrite the file.
    const auto stale = fs::last_write_time(SCRadioDirectory::genresCacheFile());
    SCRadioGenresViewController third(*model, "radio");
    third.view();
    ASSERT_TRUE(waitFor([&] { return !third.loadingGenres(); }));
    // 7300 s is past two hours (7200 s), so the genres are fetched again.
    EXPECT_EQ(directory.genreRequests.load(), 2);
    EXPECT_GT(fs::last_write_time(SCRadioDirectory::genresCacheFile()), stale);

    // A failed refresh keeps the cached rows and says why.
    age(SCRadioDirectory::genresCacheFile(), 7300);
    // A 500 on the refetch: the stale cache still supplies both rows and failure() carries the
    // reason.
    directory.status = 500;
    SCRadioGenresViewController fourth(*model, "radio");
    fourth.view();
    ASSERT_TRUE(waitFor([&] { return !fourth.loadingGenres(); }));
    EXPECT_EQ(fourth.numberOfRadioStations(), 2);
    EXPECT_FALSE(fourth.failure().isEmpty());
}

// Stations: entities decoded, bit rate and genre on the second line, listeners on the
// third unless there are none, the stream from the station's playlist; a genre opened
// again within 30 minutes makes no directory query.
TEST_F(RadioDirectoryTest, StationsBecomeItemsAndTheirListIsCached)
{
    genres->view();
    ASSERT_TRUE(waitFor([&] { return !screen->loadingGenres(); }));
    // Opens the first genre, with id 7, and pushes its station list.
    SCRadioSelectionViewController* list = loaded(screen->openGenre(0));
    EXPECT_EQ(list->title(), "Rock & Roll");
    EXPECT_EQ(genres->topViewController(), list);
    ASSERT_EQ(list->items().size(), 2u);
    const KRPlayableItem& first = list->items()[0];
    EXPECT_EQ(first.title, QString::fromUtf8("Café FM"));
    // The album line is the bit rate and then the decoded genre: br 128 and "Pop &amp; Rock" give
    // "128Kbps - Pop & Rock".
    EXPECT_EQ(first.album, "128Kbps - Pop & Rock");
    // lc 0 leaves the artist line empty, while lc "5" becomes "5 now listening".
    EXPECT_TRUE(first.artist.isEmpty());
    // The URL comes from the /tunein playlist for station id 11.
    EXPECT_EQ(first.URL, "http://127.0.0.1:1/stream?station=11");
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(list->items()[1].artist, "5 now listening");
    EXPECT_EQ(directory.genreIds, std::vector<std::string> { "7" });
    // The station cache is kept per genre id.
    EXPECT_TRUE(fs::exists(*SCRadioDirectory::stationsCacheFile("7")));

    // Opened again within 30 minutes, the list is served from the cache.
    loaded(screen->openGenre(0));
    EXPECT_EQ(directory.stationRequests.load(), 1) << "the cached stations";
    // 1900 s is past 30 minutes (1800 s), so the next open counts as stale.
    age(*SCRadioDirectory::stationsCacheFile("7"), 1900);
    {
        std::lock_guard lock(directory.mutex);
        directory.secondStation = "Louder";
    }
    // A stale list is shown at once and asked for again behind it; the answer replaces
    // it on the screen and in the cache. Waiting for it also keeps the loading thread
    // from running on past the test.
    SCRadioSelectionViewController* stale = loaded(screen->openGenre(0));
    EXPECT_TRUE(waitFor([&] { return stale->items().size() == 2 && stale->items()[1].title == "Louder"; }))
        << "older than 30 minutes";
    EXPECT_EQ(directory.stationRequests.load(), 2);
    bool fresh = false;
    // readCache reports through fresh whether the file is younger than kStationsFreshness.
    const auto cached = SCRadioDirectory::readCache(
        *SCRadioDirectory::stationsCacheFile("7"), SCRadioDirectory::kStationsFreshness, &fresh);
    ASSERT_TRUE(cached && cached->size() == 2);
    EXPECT_TRUE(fresh);
    EXPECT_EQ((*cached)[1]["name"].stringValue(), "Louder");

    // Choosing a station gives the radio input its stream and title.
    screen->playableItemsViewControllerDidSelectItem(list, first);
    EXPECT_EQ(setting("URL"), first.URL);
    EXPECT_EQ(setting("Title"), "Café FM");
    // The search keyword takes the station's title.
    EXPECT_EQ(screen->searchKeyword(), QString::fromUtf8("Café FM"));
}

// The keyword reaches the server as one value, exactly; an empty one searches nothing.
TEST_F(RadioDirectoryTest, ASearchKeywordArrivesExactly)
{
    // An empty keyword and a whitespace-only keyword push no result list.
    screen->setSearchKeyword("");
    screen->setSearchKeyword("   ");
    EXPECT_EQ(genres->viewControllers().size(), 1u);
    SCRadioSelectionViewController* list = nullptr;
    // "&" and "#" would split or cut the query string if they were not escaped. The server must
    // see the exact text.
    screen->setSearchKeyword("rock & roll #1");
    list = qobject_cast<SCRadioSelectionViewController*>(genres->topViewController());
    loaded(list);
    EXPECT_EQ(list->title(), "Search Results");
    EXPECT_EQ(directory.searches, std::vector<std::string> { "rock & roll #1" });
    EXPECT_TRUE(directory.genreIds.empty());
    // No file in the caches directory carries the plug-in's cache prefix.
    for (const auto& entry : fs::directory_iterator(Sandbox::caches()))
        EXPECT_EQ(entry.path().filename().string().find("SCRadioInputPlugin_"), std::string::npos)
            << "a search is not cached";
}

// A genre id from the network names a file only when it is digits.
TEST_F(RadioDirectoryTest, AGenreIdThatIsNotDigitsNeverReachesTheFileSystem)
{
    // Only a non-empty, all-digit id gets a cache path. The path-like ids and the empty id get
    // none.
    EXPECT_FALSE(SCRadioDirectory::stationsCacheFile("../x"));
    EXPECT_FALSE(SCRadioDirectory::stationsCacheFile("7/../../x"));
    EXPECT_FALSE(SCRadioDirectory::stationsCacheFile(""));
    EXPECT_TRUE(SCRadioDirectory::stationsCacheFile("0123456789"));
    genres->view();
    ASSERT_TRUE(waitFor([&] { return !screen->loadingGenres(); }));
    ASSERT_EQ(screen->numberOfRadioStations(), 2);
    const fs::path parent = Sandbox::caches().parent_path();
    // Counts the entries in the caches directory's parent, to show no file was written outside it.
    const auto before = std::distance(fs::directory_iterator(parent), fs::directory_iterator());
    // Genre 1 has the id "../x". The query is still sent, but no cache file is written for it.
    SCRadioSelectionViewController* list = loaded(screen->openGenre(1));
    EXPECT_EQ(list->items().size(), 2u) << "the query itself is made, its value escaped";
    EXPECT_EQ(directory.genreIds, std::vector<std::string> { "../x" });
    EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), before);
    for (const auto& entry : fs::directory_iterator(Sandbox::caches()))
        EXPECT_EQ(entry.path().filename().string().find("SCRadioInputPlugin_"), std::string::npos);
}

TEST_F(RadioDirectoryTest, OnlyHttpStreamsAreTakenFromAPlaylist)
{
    // A stream is taken only from a File1 entry in a [playlist] section whose URL is http or
    // https. Other schemes, other sections and broken text give nothing.
    const std::pair<const char*, bool> cases[] = {
        { "[playlist]\nFile1=http://radio.example/live\n", true },
        { "[playlist]\nFile1=https://radio.example/live\n", true },
        { "[playlist]\nFile1=file:///etc/passwd\n", false },
        { "[playlist]\nFile1=concat:a|b\n", false },
        { "[other]\nFile1=http://radio.example/live\n", false },
        { "[playlist\nFile1=", false },
    };
    for (const auto& [text, taken] : cases)
        EXPECT_EQ(SCRadioDirectory::streamURLFromPlaylist(text).has_value(), taken) << text;

    {
        std::lock_guard lock(directory.mutex);
        // From here on every playlist names a non-http stream, which parsing rejects.
        directory.playlistFile = "file:///etc/passwd";
    }
    // openSearch pushes a result list without the genres being loaded first.
    SCRadioSelectionViewController* list = loaded(screen->openSearch("any"));
    ASSERT_EQ(list->items().size(), 2u);
    for (const KRPlayableItem& item : list->items()) {
        EXPECT_TRUE(item.URL.empty());
        EXPECT_FALSE(item.enabled) << "a station without a stream cannot be chosen";
    }
    // Selecting a station with no stream leaves the input's URL unset.
    screen->playableItemsViewControllerDidSelectItem(list, list->items()[0]);
    EXPECT_TRUE(setting("URL").empty());
}

// A failed query ends "Loading..." with the reason; the developer key never reaches the
// log.
TEST_F(RadioDirectoryTest, FailuresEndLoadingAndTheKeyStaysOutOfTheLog)
{
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 fails on a 500 status. Pass 1 gets status 200 but a held reply, so only the 1500
        // ms timeout fails it.
        directory.status = pass == 0 ? 500 : 200;
        directory.silent = pass == 1;
        // stderr is captured around the load to find the error line and check the key is absent.
        testing::internal::CaptureStderr();
        SCRadioSelectionViewController* list = loaded(screen->openSearch("anything"));
        const std::string log = testing::internal::GetCapturedStderr();
        // Releases the held handler as soon as the load has ended.
        directory.silent = false;
        EXPECT_FALSE(list->failure().isEmpty()) << pass;
        EXPECT_TRUE(list->items().empty());
        EXPECT_NE(list->titleForFooter(list->tableView(), 0), "Loading...");
        EXPECT_NE(log.find("Error loading radios"), std::string::npos) << log;
        EXPECT_EQ(log.find(kKey), std::string::npos) << log;
    }
    // redacted replaces the value after "k=" with "<key>" and keeps the text around it.
    EXPECT_EQ(SCRadioDirectory::redacted(std::string("a k=") + kKey + " b"), "a k=<key> b");
}

// A station's preview is heard in the engine's output on the null device; a second
// press stops it.
TEST_F(RadioDirectoryTest, AStationPreviewIsHeardOnTheNullDevice)
{
    // The afterCycle hook counts frames on channel 0 that lie within 0.001 of 0.25, the constant
    // level of the generated stream.
    struct Heard {
        std::atomic<int> frames { 0 };
        static void after(void* context, const float* const* out, uint32_t channels, uint32_t count, uint64_t)
        {
            auto* heard = static_cast<Heard*>(context);
            // channels > 0 keeps out[0] from being read when a cycle has no channels.
            for (uint32_t i = 0; channels > 0 && i < count; ++i)
                if (std::abs(out[0][i] - 0.25f) < 1e-3f)
                    heard->frames++;
        }
    } heard;
    const fs::path wav = TestSupport::home() / "station.wav";
    // ffmpeg writes 20 s of a constant 0.25 signal at 44100 Hz as 32-bit float PCM. The test stops
    // if ffmpeg fails.
    ASSERT_EQ(TestSupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=0.25:s=44100:d=20' -c:a "
                               "pcm_f32le '"
                  + wav.string() + "'"),
        0);
    {
        std::ifstream in(wav, std::ios::binary);
        // The file's bytes become the body served at /stream.
        directory.stream.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        std::lock_guard lock(directory.mutex);
        // Playlists now name the local /stream URL, so the station's preview plays the generated
        // signal.
        directory.playlistFile = directory.loopback.url("/stream");
    }
    // The shared session's device options are saved for restoring at the end.
    const AudioDeviceOptions saved = AudioSession::shared().deviceOptions();
    AudioDeviceOptions options;
    // The null backend renders without a device, and the hooks see every output cycle.
    options.backend = AudioBackend::Null;
    options.testHooks.context = &heard;
    options.testHooks.afterCycle = &Heard::after;
    AudioSession::shared().setDeviceOptions(options);

    SCRadioSelectionViewController* list = loaded(screen->openSearch("live"));
    ASSERT_FALSE(list->items().empty());
    list->playStopForRow(0);
    EXPECT_EQ(list->playingRow(), 0);
    // 4410 frames is 0.1 s at 44100 Hz.
    EXPECT_TRUE(waitFor([&] { return heard.frames.load() > 4410; }));
    // Pressing the same row again stops the preview, and playingRow() goes back to -1.
    list->playStopForRow(0);
    EXPECT_EQ(list->playingRow(), -1);
    EXPECT_FALSE(KRPreviewPlayer::shared().isPlaying());
    AudioSession::shared().setDeviceOptions(saved);
}
