// Every screen that opens over the main window fits it: the root window built as the
// application builds it, at 1280 x 800 and at the smallest size it allows, each popover,
// menu, sheet and editor opened in turn. A screen passes when its frame lies inside the
// window, nothing inside it is placed outside its frame, and no label is cut (a label wraps
// or has the room its text needs), and every control the keyboard reaches (a text field too)
// has an accessible name; the mixer's strips take the mixer's height. No text shown or read
// to a screen reader is an internal id (a routing name such as "bus5-6", a track's UUID, an
// effect's instance or plug-in name): buses, tracks and effects go by their names. The suite
// runs again at scale factor 2, on a screen of twice the size.
// TESSARO2_SHOTS=<folder> keeps a frame grab of every screen (name-WxH@scale.png).

#include "../AppTestSupport.h"

#include "AudioSession.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLPadsView.h"
#include "KRBuiltInComponents.h"
#include "KRCommands.h"
#include "KRMainViewController.h"
#include "KRMainWindow.h"
#include "KRMixerViewController.h"
#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRPlugin.h"
#include "KRScreenRegistry.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRTransport.h"
#include "KRWaveViewController.h"
#include "KRWaveViewMenuPresenter.h"
#include "KRWaveViewTrackMenuController.h"
#include "MainRunLoop.h"
#include "SCRadioDirectory.h"
#include "Sandbox.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VNAccessibility.h"
#include "VNAnimation.h"
#include "VNInputOutputAudioUnit.h"
#include "VNNavigationController.h"
#include "VNPopoverController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>

namespace {

class ScreensFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The timeline and the note editor draw with OpenGL ES, as the application has them.
        setenv("QT_XCB_GL_INTEGRATION", "xcb_egl", 0);
        AppTest::startScreens();
        VNAnimation::setTimeScale(0);
        model = &KRModel::sharedModel();
        if (!model->transport())
            model->setTransport(std::make_unique<KRTransport>(*model));
        KRRegisterBuiltInComponents(model->unitRegistry());
        KRScreenRegistry& registry = KRScreenRegistry::shared();
        registry.clear();
        registerAllScreens(registry, *model);
        root = new KRMainViewController(*model, registry);
        VNViewController::setRootViewController(root);
        window = std::make_unique<KRMainWindow>(root);
        auto session = KRSessionManager::sharedManager().createSessionWithSampleRate(44100, 16);
        ASSERT_TRUE(session);
        model->setCurrentSession(session);
        KRSessionManager::sharedManager().addDefaultTrack();
        music = KRTrackFactory::trackOfType(KRTrackTypeMusic, session->sampleFormat(), session->sampleRate());
        ASSERT_TRUE(model->addTrack(music));
        ASSERT_TRUE(model->addEffectWithPlugin(model->pluginForName("dlmidi"), "pads"));
        model->setTrackInput(music, "pads");
        // Buses as a user adds them, untitled: the routing lists still name their rows. The
        // first takes an effect of its own and a send from the music track, so the strips, the
        // sends, the automation list and the bus's effects all name it.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(model->addBus(std::string()));
        const auto& added = session->buses()[2];
        ASSERT_TRUE(model->addInsertWithPlugin(model->pluginForName("vornak_reverb"), added));
        model->setSends({ added->name() }, music);
        model->notificationCenter().post(KRNewSessionCreatedNotification, this);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        AppTest::pumpUntil([] { return false; }, 0.2);
    }
    void TearDown() override
    {
        model->stopLiveMonitoring();
        VNViewController::setRootViewController(nullptr);
        window.reset(); // the root's view goes with the window, and every screen shown over it
        delete root;
        KRScreenRegistry::shared().clear();
        AudioSession::shared().setDeviceOptions(AudioDeviceOptions {});
        MainRunLoop::main().resetForTesting();
        VNAnimation::setTimeScale(1);
    }

    QWidget* host() const { return root->view(); }
    KRWaveViewController* timeline() const { return root->findChild<KRWaveViewController*>(); }

    // The popovers shown over the window, the last presented last.
    std::vector<VNPopoverController*> popovers() const
    {
        std::vector<VNPopoverController*> shown;
        for (QWidget* w : host()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (auto* p = qobject_cast<VNPopoverController*>(VNViewController::controllerOfView(w));
                p && w->isVisible() && p->view() == w)
                shown.push_back(p);
        return shown;
    }

    // Opens a screen, checks the top popover (or the sheet that covers the window), closes it.
    void check(const std::string& name, const std::function<void()>& open, bool sheet = false)
    {
        SCOPED_TRACE(name + " at " + std::to_string(host()->width()) + " x " + std::to_string(host()->height()));
        open();
        AppTest::pumpUntil([] { return false; }, 0.1);
        QWidget* frame = nullptr;
        if (sheet) {
            VNViewController* top = root->topMostController();
            ASSERT_NE(top, root) << "nothing presented";
            frame = top->view();
        } else {
            const auto shown = popovers();
            ASSERT_FALSE(shown.empty()) << "no popover";
            frame = shown.back()->popoverView();
        }
        if (frame->window() != host()->window()) {
            // A form in a dialog of its own: the dialog fits the screen, its content the dialog.
            frame = frame->window();
            const QRect available = frame->screen()->availableGeometry();
            EXPECT_TRUE(available.contains(frame->frameGeometry()))
                << "the dialog " << describe(frame->frameGeometry()) << " leaves the screen " << describe(available);
            // With the screen to spare, no row of the dialog waits below its edge.
            AppTest::pumpUntil([] { return false; }, 0.1);
            if (frame->height() < available.height() * 0.8)
                for (VNTableView* table : frame->findChildren<VNTableView*>())
                    if (table->isVisible()) {
                        EXPECT_EQ(table->verticalScrollBar()->maximum(), 0)
                            << describeWidget(table) << " hides rows in a dialog of " << frame->height();
                    }
        } else {
            // Popovers lie over the root's view, sheets over the whole window.
            QWidget* base = sheet ? host()->window() : host();
            const QRect inWindow(frame->mapTo(base, QPoint(0, 0)), frame->size());
            EXPECT_TRUE(base->rect().contains(inWindow)) << "the frame " << describe(inWindow) << " leaves the window";
        }
        checkInside(frame, frame);
        if (const char* folder = std::getenv("TESSARO2_SHOTS"))
            host()
                ->window()
                ->screen()
                ->grabWindow(host()->window()->winId())
                .save(QString("%1/%2-%3x%4@%5.png")
                          .arg(folder, QString::fromStdString(name))
                          .arg(host()->width())
                          .arg(host()->height())
                          .arg(host()->devicePixelRatioF()));
        // Escape closes it wherever the keyboard is (a sheet goes back from a pushed screen first).
        const auto closed = [&] { return sheet ? root->topMostController() == root : popovers().empty(); };
        for (int presses = 0; presses < 3 && !closed(); ++presses) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : host(), Qt::Key_Escape);
            AppTest::pumpUntil(closed, presses == 0 ? 1 : 5);
        }
        if (sheet && root->topMostController() != root)
            root->topMostController()->dismissViewController(false);
        for (VNPopoverController* p : popovers())
            p->dismissPopoverAnimated(false);
        AppTest::pumpUntil([] { return false; }, 0.05);
    }

    static std::string describe(const QRect& r)
    {
        return "(" + std::to_string(r.x()) + ", " + std::to_string(r.y()) + ", " + std::to_string(r.width()) + " x "
            + std::to_string(r.height()) + ")";
    }

    // Every shown widget lies inside its parent, down from the frame, unless a scroll area
    // shows it through its viewport; no label is cut.
    void checkInside(QWidget* frame, QWidget* parent)
    {
        for (QWidget* child : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!child->isVisible() || child->isWindow())
                continue;
            const bool scrolled = qobject_cast<QAbstractScrollArea*>(parent->parentWidget())
                && static_cast<QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent;
            if (!scrolled && !parent->rect().contains(child->geometry()) && !child->geometry().isEmpty())
                ADD_FAILURE() << describeWidget(child) << " " << describe(child->geometry()) << " leaves "
                              << describeWidget(parent) << " " << describe(parent->rect());
            if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty()) {
                const bool fits = label->wordWrap()
                    ? label->heightForWidth(label->contentsRect().width()) <= label->height() + 1
                    : label->sizeHint().width() <= label->width() + 1;
                EXPECT_TRUE(fits) << "the label \"" << label->text().toStdString()
                                  << "\" is cut: " << describe(label->geometry()) << " for "
                                  << label->sizeHint().width() << " x " << label->heightForWidth(label->width());
            }
            // Screen readers and tests find a field by its name, and every control the keyboard
            // reaches by what screen readers call it.
            if (auto* field = qobject_cast<QLineEdit*>(child)) {
                EXPECT_FALSE(field->accessibleName().isEmpty()) << describeWidget(field) << " has no accessible name";
            }
            expectNoInternalId(child);
            if (child->isEnabled() && (child->focusPolicy() & Qt::TabFocus)) {
                QAccessibleInterface* control = QAccessible::queryAccessibleInterface(child);
                EXPECT_TRUE(control && !control->text(QAccessible::Name).trimmed().isEmpty())
                    << describeWidget(child) << " in " << describeWidget(parent) << " has no accessible name";
            }
            checkInside(frame, child);
        }
    }

    // What the model keys things by, never shown: routing names, track UUIDs, effect
    // instance and plug-in names. Plain words among them ("pads") are left out: they may
    // stand in a sentence.
    std::vector<QString> internalIds() const
    {
        std::vector<QString> ids;
        const auto add = [&](const std::string& id) {
            if (id.find_first_of("_-.0123456789") != std::string::npos)
                ids.push_back(QString::fromStdString(id));
        };
        for (const auto& plugin : model->plugins())
            add(plugin->name());
        if (const auto& session = model->currentSession()) {
            std::vector<std::shared_ptr<KRSoundBus>> all(session->buses().begin(), session->buses().end());
            all.insert(all.end(), session->tracks().begin(), session->tracks().end());
            for (const auto& bus : all) {
                add(bus->name());
                for (const std::string& insert : bus->inserts())
                    add(insert);
                if (bus->input())
                    add(*bus->input());
            }
        }
        return ids;
    }

    // The widget's text and what screen readers call it hold no internal id.
    void expectNoInternalId(QWidget* w)
    {
        static const QRegularExpression idLike(
            "\\bbus\\d+-\\d+\\b|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
        QStringList texts { w->accessibleName() };
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        const std::vector<QString> ids = internalIds();
        for (const QString& text : texts) {
            if (text.isEmpty())
                continue;
            EXPECT_FALSE(idLike.match(text).hasMatch())
                << describeWidget(w) << " shows an internal id: \"" << text.toStdString() << "\"";
            for (const QString& id : ids) {
                EXPECT_FALSE(text.contains(id)) << describeWidget(w) << " shows the id " << id.toStdString() << ": \""
                                                << text.toStdString() << "\"";
            }
        }
    }
    static std::string describeWidget(QWidget* w)
    {
        return std::string(w->metaObject()->className()) + " \"" + w->objectName().toStdString() + "\"";
    }

    // Clicks the row titled `title` of the screen shown on top of the last popover, or of the
    // sheet over the window.
    void chooseRow(const QString& title, bool sheet = false)
    {
        AppTest::pumpUntil([] { return false; }, 0.05);
        const auto shown = popovers();
        QWidget* in = sheet ? root->topMostController()->view() : shown.empty() ? nullptr : shown.back()->view();
        ASSERT_NE(in, nullptr) << "nothing to choose " << title.toStdString() << " in";
        for (VNTableView* table : in->findChildren<VNTableView*>())
            if (table->isVisible())
                for (int s = 0; s < table->numberOfSections(); ++s)
                    for (int r = 0; r < table->numberOfRows(s); ++r)
                        if (VNTableViewCell* cell = table->cellForRow({ s, r });
                            cell && cell->textLabel()->text() == title) {
                            table->selectRow({ s, r });
                            return;
                        }
        FAIL() << "no row " << title.toStdString();
    }

    // Opens the root window's screens and those they lead to, at the window's present size.
    void walk()
    {
        KRCommands& c = *root->commands();
        for (QAction* action :
            { c.settings(), c.sessionMenu(), c.addMenu(), c.reverbPanel(), c.delayPanel(), c.showMetronome() })
            check(action->objectName().toStdString(), [action] { action->trigger(); });
        // The screens their rows push, each reached as a user reaches it.
        const std::vector<std::pair<QAction*, std::vector<QString>>> pushed = {
            { c.settings(), { "Name" } },
            { c.settings(), { "Quantization" } },
            { c.settings(), { "Input" } },
            { c.settings(), { "Input", "Additional Inputs" } },
            { c.settings(), { "Output" } },
            { c.settings(), { "Buses" } },
            { c.settings(), { "Buses", "Bus 3" } },
            { c.settings(), { "Buses", "REVERB" } },
            { c.settings(), { "Preference" } },
            { c.addMenu(), { "Music" } },
            { c.addMenu(), { "Documents" } },
            { c.addMenu(), { "New Track" } },
        };
        for (const auto& [action, rows] : pushed) {
            const QStringList path(rows.begin(), rows.end());
            check(path.join(" > ").toStdString(), [&, action = action] {
                action->trigger();
                for (const QString& row : rows)
                    chooseRow(row);
            });
        }
        for (const char* sheet : { KRScreenName::Export, KRScreenName::NewSession })
            check(
                sheet, [sheet] { KRScreenRegistry::shared().present(sheet, {}); }, true);
        for (const char* list : { "Format", "Sample Rate", "Channels", "Destination" })
            check(
                std::string("export > ") + list,
                [&] {
                    KRScreenRegistry::shared().present(KRScreenName::Export, {});
                    chooseRow(list, true);
                },
                true);
        check(
            "open",
            [&] {
                QAction* open = windowCommand("openSessionAction");
                ASSERT_NE(open, nullptr);
                open->trigger();
            },
            true);
        check("loops", [&] {
            c.addMenu()->trigger();
            AppTest::pumpUntil([] { return false; }, 0.05);
            auto* table = popovers().back()->view()->findChild<VNTableView*>();
            ASSERT_NE(table, nullptr);
            // Add's Loops row: the empty list's footer tells what to do.
            for (int s = 0; s < table->numberOfSections(); ++s)
                for (int r = 0; r < table->numberOfRows(s); ++r)
                    if (table->cellForRow({ s, r })->textLabel()->text() == "Loops")
                        table->selectRow({ s, r });
        });
        KRWaveViewController* wave = timeline();
        ASSERT_NE(wave, nullptr);
        // An audio track's strip: its input list.
        wave->setSelectedTrack(model->currentSession()->tracks().front());
        AppTest::pumpUntil([] { return false; }, 0.1);
        check(
            "input", [&] { QTest::mouseClick(wave->stripView()->findChild<QWidget*>("inputButton"), Qt::LeftButton); });
        wave->setSelectedTrack(music);
        AppTest::pumpUntil([] { return false; }, 0.1);
        check("pads", [&] {
            auto* input = wave->stripView()->findChild<QWidget*>("inputButton");
            ASSERT_NE(input, nullptr);
            QTest::mouseClick(input, Qt::LeftButton);
        });
        check("kits", [&] {
            QTest::mouseClick(wave->stripView()->findChild<QWidget*>("inputButton"), Qt::LeftButton);
            AppTest::pumpUntil([] { return false; }, 0.05);
            auto* pads = popovers().back()->view()->findChild<DLPadsView*>();
            ASSERT_NE(pads, nullptr);
            auto* screen = qobject_cast<DLMIDIConfigurationViewController*>(VNViewController::controllerOfView(pads));
            ASSERT_NE(screen, nullptr);
            screen->selectKit();
        });
        // The input plug-ins' own screens (the radio's genres and search), its directory out of reach.
        UserDefaults::standard().setString(SCRadioDirectory::kBaseURLSetting, "http://127.0.0.1:9/");
        for (const auto& plugin : model->plugins())
            if (plugin->type() & KRPluginTypeInput) {
                wave->setSelectedTrack(model->currentSession()->tracks().front());
                AppTest::pumpUntil([] { return false; }, 0.1);
                check(plugin->name(), [&] {
                    QTest::mouseClick(wave->stripView()->findChild<QWidget*>("inputButton"), Qt::LeftButton);
                    chooseRow(QString::fromStdString(plugin->title()));
                });
            }
        for (const char* button : { "outputButton", "automationButton" })
            check(button, [&] { QTest::mouseClick(wave->stripView()->findChild<QWidget*>(button), Qt::LeftButton); });
        check("output selection", [&] {
            QTest::mouseClick(wave->stripView()->findChild<QWidget*>("outputButton"), Qt::LeftButton);
            chooseRow("Output");
        });
        check("sends", [&] {
            QTest::mouseClick(wave->stripView()->findChild<QWidget*>("outputButton"), Qt::LeftButton);
            AppTest::pumpUntil([] { return false; }, 0.05);
            auto* add = popovers().back()->view()->findChild<QWidget*>("addSendButton");
            ASSERT_NE(add, nullptr);
            QTest::mouseClick(add, Qt::LeftButton);
        });
        check("edit menu", [&] { openEditMenu(*wave); });
        check("note editor", [&] {
            openEditMenu(*wave);
            auto* menu = popovers().back()->view()->findChild<QWidget*>()->findChild<VNTableView*>();
            ASSERT_NE(menu, nullptr);
            auto* controller = qobject_cast<KRWaveViewTrackMenuController*>(VNViewController::controllerOfView(menu));
            ASSERT_NE(controller, nullptr);
            controller->editNote();
        });
    }

    QAction* windowCommand(const char* name) const
    {
        for (QAction* action : host()->actions())
            if (action->objectName() == QLatin1String(name))
                return action;
        return nullptr;
    }

    // The mixer in the window: its strips take the mixer's height (no scrolling up and down
    // once it has a strip's least) and each control lies inside its strip.
    void checkMixer()
    {
        SCOPED_TRACE("mixer at " + std::to_string(host()->width()) + " x " + std::to_string(host()->height()));
        root->commands()->toggleEditor()->trigger();
        AppTest::pumpUntil([] { return false; }, 0.2);
        auto* mixer = root->findChild<KRMixerViewController*>();
        ASSERT_NE(mixer, nullptr);
        auto* scroll = qobject_cast<QAbstractScrollArea*>(mixer->view());
        ASSERT_NE(scroll, nullptr);
        if (scroll->viewport()->height() >= KRBusViewController::kMinimumHeight) {
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                << "the mixer of " << scroll->viewport()->height() << " scrolls up and down";
        }
        for (KRBusViewController* strip : mixer->strips())
            checkInside(strip->view(), strip->view());
        root->commands()->toggleEditor()->trigger();
        AppTest::pumpUntil([&] { return timeline() != nullptr; }, 5);
    }

    void openEditMenu(KRWaveViewController& wave)
    {
        wave.setSelectedSegment(nullptr);
        auto* presenter = dynamic_cast<KRWaveViewMenuPresenter*>(wave.instrumentForName("MenuPresenter"));
        ASSERT_NE(presenter, nullptr);
        // A press on the music track's lane, at the playhead.
        const double x = (wave.currentPosition() - wave.timeOffset()) / wave.timeScale();
        const double y = wave.geometry().rulerHeight + 1.5 * wave.laneHeight() - wave.trackOffset();
        presenter->viewDidPressForAWhile(QPointF(x + 2, y));
    }

    KRModel* model = nullptr;
    KRMainViewController* root = nullptr;
    std::unique_ptr<KRMainWindow> window;
    std::shared_ptr<KRSoundTrack> music;
};

} // namespace

TEST_F(ScreensFit, EveryScreenFitsTheWindowAtItsUsualAndItsSmallestSize)
{
    for (const QSize size : { QSize(1280, 800), window->minimumSizeHint() }) {
        window->resize(size);
        AppTest::pumpUntil([&] { return window->size() == size; }, 5);
        AppTest::pumpUntil([] { return false; }, 0.2);
        walk();
        if (HasFatalFailure())
            return;
        checkMixer();
        if (HasFatalFailure())
            return;
    }
}

TEST(ScreensFitScaled, EveryScreenFitsAtScaleFactorTwo)
{
    if (std::getenv("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this run is the scaled one";
    // On a screen of twice the usual size, as a 1280 x 800 window is at scale 2.
    std::string output;
    const int status = TestSupport::run("TESSARO2_XVFB_SCREEN=2560x1600x24 QT_SCALE_FACTOR=2 "
                                        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" '" TESSARO2_SOURCE_DIR
                                        "/scripts/with-xvfb' /proc/"
            + std::to_string(getpid()) + "/exe --gtest_filter='ScreensFit.*' 2>&1",
        &output);
    EXPECT_EQ(status, 0) << output;
}
