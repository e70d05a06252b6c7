/*
 * Tests the sound kit list screen against real kit folders written under the test home: a shipped
 * folder and a custom folder, both read by a KRSoundKitStorage. Each test builds a fresh
 * controller over five kits and swaps its preview player for FakePort. FakePort records every file
 * it is asked to play, and every stop as "stop", so take() can compare the exact sequence.
 * FakePort::finish stands in for a preview reaching its end: it posts the player's finished
 * notification, and the tests expect the controller to answer by asking for the next loop. Alerts
 * are caught by installing a presenter on VNAlertView, which TearDown removes again.
 */
#include "InstrumentTestSupport.h"

#include "KRPreviewPlayer.h"
#include "KRSoundKitStorage.h"
#include "KitCellView.h"
#include "KitsViewController.h"
#include "TextActionView.h"
#include "VNAlertView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// Plays nothing; remembers what it was asked to play. Files named in `broken` fail.
class FakePort : public KitsViewController::PreviewPort {
public:
    // The vector belongs to the fixture and must outlive the port, which keeps only this pointer.
    explicit FakePort(std::vector<std::string>* played)
        : m_played(played)
    {
    }
    bool play(const std::string& location, Error* error) override
    {
        // Refusal goes by file name alone, so a name in `broken` fails in any kit; a refused file
        // is not recorded, so take() lists only what really started.
        if (broken.count(fs::path(location).filename().string())) {
            if (error)
                *error = Error::cocoa(-1, "cannot open");
            return false;
        }
        m_played->push_back(fs::path(location).filename().string());
        // location() reports the last file started until stop() clears it.
        m_location = location;
        return true;
    }
    void stop() override
    {
        m_played->push_back("stop");
        m_location.clear();
    }
    std::string location() const override { return m_location; }
    // finish() posts with `this` as sender, the same pointer returned here.
    const void* notificationObject() const override { return this; }
    void finish() const { NotificationCenter::defaultCenter().post(kKRPreviewPlayerDidFinishNotification, this); }

    std::set<std::string> broken;

private:
    std::vector<std::string>* m_played;
    std::string m_location;
};

// Writes SoundKit.json plus a small placeholder file for each loop, so every listed loop exists on
// disk. With a content type the identifier goes under PackageIdentifier instead of
// SoundKitIdentifier; `notes` adds an empty Notes array.
void writeKit(const fs::path& folder, const std::string& identifier, const std::string& title, bool notes,
    std::vector<std::string> loops = {}, const char* contentType = nullptr)
{
    fs::create_directories(folder);
    Value kit;
    kit.set(contentType ? "PackageIdentifier" : "SoundKitIdentifier", Value(identifier));
    kit.set("Title", Value(title));
    kit.set("Author", Value("Tester"));
    Value::Array loopList;
    for (const auto& name : loops) {
        Value loop;
        loop.set("FileName", Value(name));
        loopList.push_back(loop);
        std::ofstream(folder / name) << "audio";
    }
    kit.set("Loops", Value(loopList));
    if (notes)
        kit.set("Notes", Value(Value::Array {}));
    if (contentType)
        kit.set("ContentType", Value(contentType));
    // ASSERT_TRUE in a void helper returns only from writeKit, not from the calling test.
    ASSERT_TRUE(kit.writeJSONFile(folder / "SoundKit.json"));
}

class KitsListTest : public InstrumentTest {
protected:
    void SetUp() override
    {
        InstrumentTest::SetUp();
        // Two shipped kits, one of them a package with no loops and no Notes, and three custom
        // kits; gamma has a loop but no Notes.
        const fs::path shipped = TestSupport::home() / "shipped", custom = TestSupport::home() / "custom";
        writeKit(shipped / "zeta", "Z", "Zeta", true, { "z0.wav" });
        writeKit(shipped / "pack", "P", "packed", false, {}, "Package");
        writeKit(custom / "alpha", "A", "alpha", true, { "a0.wav", "a1.wav", "a2.wav" });
        writeKit(custom / "beta", "B", "Beta Drums", true, { "b0.wav", "b1.wav" });
        writeKit(custom / "gamma", "G", "drumGamma", false, { "g0.wav" });
        storage = std::make_shared<KRSoundKitStorage>("test", shipped, custom);
        list = std::make_unique<KitsViewController>(storage);
        auto port = std::make_unique<FakePort>(&played);
        // The raw pointer stays valid after the move because the controller owns the port until
        // list.reset().
        player = port.get();
        list->setPreviewPort(std::move(port));
        list->view()->resize(420, 480);
    }
    void TearDown() override
    {
        // The controller goes first, while the presenter and the base fixture still exist.
        list.reset();
        VNAlertView::setPresenter({});
        InstrumentTest::TearDown();
    }
    std::vector<std::string> titles()
    {
        std::vector<std::string> out;
        for (const Value& kit : list->kits())
            out.push_back(kit["Title"].stringValue());
        return out;
    }
    size_t rowOf(const std::string& title)
    {
        const auto all = titles();
        // A title that is not shown gives titles().size(), a row past the end.
        return size_t(std::find(all.begin(), all.end(), title) - all.begin());
    }
    KitCellView* cell(size_t row) { return dynamic_cast<KitCellView*>(list->tableView()->cellForRow({ 0, int(row) })); }
    // Returns what was recorded and empties it, so each check sees only calls made since the last
    // one.
    std::vector<std::string> take() { return std::exchange(played, {}); }

    std::shared_ptr<KRSoundKitStorage> storage;
    std::unique_ptr<KitsViewController> list;
    std::vector<std::string> played;
    FakePort* player = nullptr;
};

using Names = std::vector<std::string>;

} // namespace

TEST_F(KitsListTest, PackagesFirstThenTitlesInCharacterOrderAndSearchIgnoresCase)
{
    // The package comes first despite its lowercase title; the rest follow byte order: 'B' (0x42)
    // < 'Z' (0x5A) < 'a' (0x61) < 'd' (0x64).
    EXPECT_EQ(titles(), Names({ "packed", "Beta Drums", "Zeta", "alpha", "drumGamma" }));
    struct Case {
        const char* search;
        Names shown;
    };
    // Searches are trimmed and matched case-insensitively anywhere in the title: " drum\t" finds
    // both "Beta Drums" and "drumGamma". A search of only spaces shows everything, as the empty
    // one does.
    const Case cases[] = {
        { " drum\t", { "Beta Drums", "drumGamma" } },
        { "ZET", { "Zeta" } },
        { "nothing", {} },
        { "   ", { "packed", "Beta Drums", "Zeta", "alpha", "drumGamma" } },
        { "", { "packed", "Beta Drums", "Zeta", "alpha", "drumGamma" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        list->searchBar()->setText(c.search);
        EXPECT_EQ(titles(), c.shown);
        // The table must show exactly the filtered kits, not a stale count.
        EXPECT_EQ(list->tableView()->numberOfRows(0), int(c.shown.size()));
    }
}

TEST_F(KitsListTest, APreviewCyclesThroughTheKitsLoopsUntilStopped)
{
    const size_t alpha = rowOf("alpha");
    cell(alpha)->playButton()->click();
    EXPECT_TRUE(cell(alpha)->isPlaying());
    EXPECT_EQ(list->playingCellIndex(), alpha);
    // After a0 starts, four finishes ask for a1, a2, a0 and a1: the loops wrap around, and the
    // note index ends on a1, which is 1.
    for (int i = 0; i < 4; ++i)
        player->finish();
    EXPECT_EQ(take(), Names({ "a0.wav", "a1.wav", "a2.wav", "a0.wav", "a1.wav" }));
    EXPECT_EQ(list->playingNoteIndex(), 1u);

    // Another row's play button stops this preview and starts its own.
    const size_t beta = rowOf("Beta Drums");
    cell(beta)->playButton()->click();
    // The old preview is stopped before the new kit's first loop starts.
    EXPECT_EQ(take(), Names({ "stop", "b0.wav" }));
    EXPECT_FALSE(cell(alpha)->isPlaying());
    EXPECT_TRUE(cell(beta)->isPlaying());

    // The preview follows its kit through a search, and stops when the kit is filtered out.
    list->searchBar()->setText("beta");
    // Filtered to "beta", Beta Drums is row 0, and the playing index moves with it.
    EXPECT_EQ(list->playingCellIndex(), 0u);
    EXPECT_TRUE(cell(0)->isPlaying());
    player->finish();
    EXPECT_EQ(take(), Names { "b1.wav" });
    list->searchBar()->setText("zeta");
    EXPECT_EQ(take(), Names { "stop" });
    EXPECT_EQ(list->playingCellIndex(), KitsViewController::kNotFound);
    // Clearing restores the full order, so `alpha` and rowOf are valid rows again.
    list->searchBar()->clear();

    // The same button again stops it; so does leaving the screen.
    cell(rowOf("Zeta"))->playButton()->click();
    cell(rowOf("Zeta"))->playButton()->click();
    EXPECT_EQ(take(), Names({ "z0.wav", "stop" }));
    EXPECT_FALSE(cell(rowOf("Zeta"))->isPlaying());
    cell(alpha)->playButton()->click();
    // Leaving the screen stops the preview and also resets the note index.
    list->viewWillDisappear(false);
    EXPECT_EQ(take(), Names({ "a0.wav", "stop" }));
    EXPECT_EQ(list->playingNoteIndex(), KitsViewController::kNotFound);
}

TEST_F(KitsListTest, APreviewThatCannotPlayLeavesTheRowIdle)
{
    // No loops, or a first loop that does not open: nothing starts.
    EXPECT_FALSE(list->play(rowOf("packed")));
    player->broken = { "z0.wav" };
    cell(rowOf("Zeta"))->playButton()->click();
    EXPECT_FALSE(cell(rowOf("Zeta"))->isPlaying());
    EXPECT_EQ(list->playingCellIndex(), KitsViewController::kNotFound);

    // A later loop that does not open ends the preview.
    player->broken = { "a1.wav" };
    // a0 plays, the finish asks for a1, which fails, and the controller stops instead of skipping
    // ahead.
    ASSERT_TRUE(list->play(rowOf("alpha")));
    player->finish();
    EXPECT_EQ(take(), Names({ "a0.wav", "stop" }));
    EXPECT_FALSE(cell(rowOf("alpha"))->isPlaying());

    // A loop named outside its kit's folder is never played.
    writeKit(storage->customKitsFolder() / "escape", "E", "escape", true, {});
    Value escaping = *Value::readJSONFile(storage->customKitsFolder() / "escape" / "SoundKit.json");
    Value loop;
    loop.set("FileName", Value("../alpha/a0.wav"));
    escaping.set("Loops", Value(Value::Array { loop }));
    ASSERT_TRUE(escaping.writeJSONFile(storage->customKitsFolder() / "escape" / "SoundKit.json"));
    // A storage made afresh reads the rewritten kit from disk.
    auto rescanned
        = std::make_shared<KRSoundKitStorage>("test", storage->preinstalledKitsFolder(), storage->customKitsFolder());
    KitsViewController other(rescanned);
    // Sharing `played` lets take() show anything this controller plays.
    other.setPreviewPort(std::make_unique<FakePort>(&played));
    const Value::Array& rows = other.kits();
    const auto found
        = std::find_if(rows.begin(), rows.end(), [](const Value& k) { return k["Title"].stringValue() == "escape"; });
    ASSERT_NE(found, rows.end());
    EXPECT_FALSE(other.play(size_t(found - rows.begin())));
    EXPECT_EQ(take(), Names {});

    // The shared player, while it has no implementation, refuses and the row stays idle.
    KitsViewController shared(storage);
    shared.view();
    EXPECT_FALSE(shared.play(rowOf("alpha")));
}

TEST_F(KitsListTest, ShippedKitsCannotBeDeletedAndDeletionsShowAtOnce)
{
    // Shipped kits, the package included, are not editable; custom kits are.
    EXPECT_FALSE(list->canEditRow(list->tableView(), { 0, int(rowOf("Zeta")) }));
    EXPECT_FALSE(list->canEditRow(list->tableView(), { 0, int(rowOf("packed")) }));
    EXPECT_TRUE(list->canEditRow(list->tableView(), { 0, int(rowOf("alpha")) }));

    std::vector<QPointer<VNAlertView>> asked;
    VNAlertView::setPresenter([&](VNAlertView* alert) { asked.emplace_back(alert); });
    list->tableView()->requestDelete({ 0, int(rowOf("Zeta")) });
    EXPECT_TRUE(asked.empty()) << "nothing to ask about a shipped kit";
    EXPECT_TRUE(fs::exists(storage->preinstalledKitsFolder() / "zeta"));

    // Starting a preview first lets the end of the test check that deleting the playing kit clears
    // the playing row.
    cell(rowOf("alpha"))->playButton()->click();
    // Asked first: Escape keeps the kit, "Delete Kit" deletes it.
    list->tableView()->requestDelete({ 0, int(rowOf("alpha")) });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->buttonTitleAtIndex(asked[0]->destructiveButtonIndex()), "Delete Kit");
    // reject() is the Escape path: the folder must survive.
    asked[0]->reject();
    EXPECT_TRUE(fs::exists(storage->customKitsFolder() / "alpha"));
    list->tableView()->requestDelete({ 0, int(rowOf("alpha")) });
    ASSERT_EQ(asked.size(), 2u);
    // The destructive button deletes the folder, and the list and row count change at once,
    // without a new search.
    asked[1]->dismissWithClickedButtonIndex(asked[1]->destructiveButtonIndex());
    EXPECT_FALSE(fs::exists(storage->customKitsFolder() / "alpha"));
    EXPECT_EQ(titles(), Names({ "packed", "Beta Drums", "Zeta", "drumGamma" }));
    EXPECT_EQ(list->tableView()->numberOfRows(0), 4);
    EXPECT_EQ(list->playingCellIndex(), KitsViewController::kNotFound);
}

TEST_F(KitsListTest, OnlyAPlayableKitIsChosen)
{
    std::vector<std::string> chosen;
    // The package stores its identifier under PackageIdentifier, so it would record as an empty
    // string here.
    list->setCompletion([&](const Value& kit) { chosen.push_back(kit["SoundKitIdentifier"].stringValue()); });
    // "packed" has no loops, and "drumGamma" has a loop but no Notes; neither is chosen, and only
    // "B" reaches the completion.
    for (const char* title : { "packed", "drumGamma", "Beta Drums" })
        list->tableView()->selectRow({ 0, int(rowOf(title)) });
    EXPECT_EQ(chosen, Names { "B" });
    EXPECT_FALSE(cell(rowOf("drumGamma"))->playButton()->isEnabled());
}

TEST_F(KitsListTest, ANewKitTakesTheTrimmedTitleAndShowsInTheList)
{
    std::vector<VNAlertView*> alerts;
    VNAlertView::setPresenter([&](VNAlertView* alert) { alerts.push_back(alert); });
    // Each answer opens one alert, fills its text field and presses a button: 1 is Create, 0
    // cancels.
    auto answer = [&](const QString& text, int button) {
        list->add();
        ASSERT_EQ(alerts.size(), 1u);
        // The cast assumes add() presents a TextActionView.
        auto* alert = static_cast<TextActionView*>(alerts[0]);
        EXPECT_EQ(alert->title(), "New Sound Kit");
        EXPECT_EQ(alert->buttonTitleAtIndex(1), "Create");
        alert->textField()->setText(text);
        alert->dismissWithClickedButtonIndex(button, false);
        alerts.clear();
    };
    // Of the three answers, only the first creates a kit, titled with the surrounding whitespace
    // trimmed; the blank and the cancelled answers add nothing.
    answer("  Morning Kit \t", 1);
    answer("   ", 1);
    answer("Cancelled", 0);
    // 'M' sorts between 'B' and 'Z', which puts the new kit at row 2.
    EXPECT_EQ(titles(), Names({ "packed", "Beta Drums", "Morning Kit", "Zeta", "alpha", "drumGamma" }));
    const Value& added = list->kits()[2];
    EXPECT_FALSE(added["Preinstalled"].boolValue());
    EXPECT_TRUE(fs::exists(fs::path(added["Path"].stringValue()) / "SoundKit.json"));
    // It is listed again by a registry made afresh, and can be deleted.
    KRSoundKitStorage again("test", storage->preinstalledKitsFolder(), storage->customKitsFolder());
    // A storage built later finds the kit by its identifier, so it was written to the custom
    // folder.
    EXPECT_TRUE(again.infoForItem(added["SoundKitIdentifier"].stringValue()).has_value());
    EXPECT_TRUE(list->canEditRow(list->tableView(), { 0, 2 }));
}

// Down goes from the search (where the list's keyboard starts) to the first kit shown, also
// after a search, as in any search over a list.
TEST_F(KitsListTest, DownGoesFromTheSearchToTheFirstKitShown)
{
    // Focus moves and key events need a shown, active window.
    list->view()->show();
    list->view()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(list->view()));
    for (const char* search : { "", "drum" }) {
        SCOPED_TRACE(search);
        // Focus is set before the text so that Down is pressed from the search under each filter.
        list->searchBar()->setFocus(Qt::OtherFocusReason);
        list->searchBar()->setText(search);
        QTest::keyClick(list->searchBar(), Qt::Key_Down);
        // With "drum", the first row shown is Beta Drums.
        EXPECT_EQ(QApplication::focusWidget(), cell(0)) << "on " << titles().front();
    }
}
