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
// The keyboard walk (KeyboardWalk) reaches every screen from what presents it and checks
// where the keyboard is when each opens, that no button becomes a default by focus, and
// that Escape closes an alert as its harmless button does and no more.

#include "../AppTestSupport.h"

#include "AudioSession.h"
#include "DLMIDIConfigurationViewController.h"
#include "DLPadsView.h"
#include "DesktopServices.h"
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
#include "SettledLayout.h"
#include "SlidingModalViewController.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VNAccessibility.h"
#include "VNAlertView.h"
#include "VNAnimation.h"
#include "VNButton.h"
#include "VNFormSheet.h"
#include "VNInputOutputAudioUnit.h"
#include "VNKeyboard.h"
#include "VNNavigationController.h"
#include "VNPopoverController.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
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
        // The model outlives each test of the suite: an earlier one made the instrument.
        if (!model->effectForName("pads")) {
            ASSERT_TRUE(model->addEffectWithPlugin(model->pluginForName("dlmidi"), "pads"));
        }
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
        ASSERT_TRUE(TestSupport::showSettled(window.get(), &pumpMainRunLoop));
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

    static void pumpMainRunLoop() { MainRunLoop::main().runPending(); }
    // What the test reads of `w`'s window, it reads once its layout has settled.
    static void waitForLayout(QWidget* w)
    {
        EXPECT_TRUE(TestSupport::waitForSettledLayout(w->window(), 30, &pumpMainRunLoop))
            << describeWidget(w->window()) << " kept changing its layout";
    }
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
        waitForLayout(host());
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
            waitForLayout(frame);
            const QRect available = frame->screen()->availableGeometry();
            EXPECT_TRUE(available.contains(frame->frameGeometry()))
                << "the dialog " << describe(frame->frameGeometry()) << " leaves the screen " << describe(available);
            // With the screen to spare, no row of the dialog waits below its edge.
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
        waitForLayout(host());
        auto* mixer = root->findChild<KRMixerViewController*>();
        ASSERT_NE(mixer, nullptr);
        auto* scroll = qobject_cast<QAbstractScrollArea*>(mixer->view());
        ASSERT_NE(scroll, nullptr);
        if (scroll->viewport()->height() >= KRBusViewController::minimumHeight()) {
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

// Every screen the application presents, walked as a user reaches it: each screen the
// registry presents and each session command of the window, each button of a track's strip,
// and from there every row (by Return) and every button (by a click) of every popover,
// pushed screen, sheet and window that opens, two levels deep. Each place that opens is
// checked for where the keyboard is (the first usable row of its list; a form's first field;
// where a screen names it, as a search over its list; in any case inside the place) and for
// buttons that would become a default by focus; each alert met on the way has the keyboard
// on its default button (its field, when it asks for text), and Escape closes it as its
// harmless button does, giving the keyboard back to where it was.
class KeyboardWalk : public ScreensFit {
protected:
    void SetUp() override
    {
        ScreensFit::SetUp();
        desktop = std::make_shared<RecordingDesktopServices>();
        DesktopServices::setShared(desktop);
        UserDefaults::standard().setString(SCRadioDirectory::kBaseURLSetting, "http://127.0.0.1:9/");
        session = model->currentSession();
        // Alerts show as the application shows them; the walk notes where the keyboard was.
        VNAlertView::setPresenter([this](VNAlertView* alert) {
            focusAtAlert = QApplication::focusWidget();
            alert->open();
        });
        // The user is in the window, as after a click in it.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        closeEverything();
        VNAlertView::setPresenter({});
        DesktopServices::setShared(nullptr);
        ScreensFit::TearDown();
    }

    using Step = std::function<void()>;
    struct Path {
        std::string name;
        std::vector<Step> steps;
    };

    // What shows over the main window now.
    struct Place {
        enum Kind { None, Alert, Sheet, Popover, Window } kind = None;
        QWidget* widget = nullptr; // the alert, the sheet, the popover's overlay or the window
        VNViewController* top = nullptr; // the screen on top in it
    };

    static void settle(double seconds = 0.15)
    {
        AppTest::pumpUntil([] { return false; }, seconds);
    }

    std::vector<QWidget*> shownWindows() const
    {
        std::vector<QWidget*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != window.get() && w->windowType() != Qt::ToolTip && w->windowType() != Qt::Popup
                && !qobject_cast<VNAlertView*>(w) && !qobject_cast<VNFormSheet*>(w))
                found.push_back(w);
        return found;
    }

    static VNViewController* topOf(VNViewController* c)
    {
        if (auto* navigation = qobject_cast<VNNavigationController*>(c); navigation && navigation->topViewController())
            return topOf(navigation->topViewController());
        // A panel slid over the screen (the kit list over the pads).
        if (c && c->isViewLoaded())
            for (QWidget* w : c->view()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                if (auto* sliding = qobject_cast<SlidingModalViewController*>(VNViewController::controllerOfView(w));
                    sliding && w->isVisible() && sliding->presentedViewController())
                    return topOf(sliding->presentedViewController());
        return c;
    }

    Place place(bool alerts = true) const
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* alert = qobject_cast<VNAlertView*>(w); alerts && alert && alert->isVisible())
                return { Place::Alert, alert, nullptr };
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* sheet = qobject_cast<VNFormSheet*>(w); sheet && sheet->isVisible() && sheet->content())
                return { Place::Sheet, sheet, topOf(sheet->content()) };
        if (const auto shown = popovers(); !shown.empty())
            return { Place::Popover, shown.back()->view(), topOf(shown.back()->contentViewController()) };
        for (QWidget* w : shownWindows())
            return { Place::Window, w, topOf(VNViewController::controllerOfView(w)) };
        return {};
    }

    // The rows a user reaches by the keyboard in the screen's lists, in order.
    static std::vector<VNTableViewCell*> usableRows(QWidget* view)
    {
        std::vector<VNTableViewCell*> rows;
        std::vector<VNTableView*> tables;
        if (auto* table = qobject_cast<VNTableView*>(view))
            tables.push_back(table);
        for (VNTableView* table : view->findChildren<VNTableView*>())
            tables.push_back(table);
        for (VNTableView* table : tables)
            if (table->isVisible())
                for (int s = 0; s < table->numberOfSections(); ++s)
                    for (int r = 0; r < table->numberOfRows(s); ++r)
                        if (VNTableViewCell* row = table->cellForRow({ s, r });
                            row && row->isVisible() && row->isEnabled() && (row->focusPolicy() & Qt::TabFocus))
                            rows.push_back(row);
        return rows;
    }

    static QWidget* deepest(QWidget* w)
    {
        while (w && w->focusProxy())
            w = w->focusProxy();
        return w;
    }

    static std::string describe(QWidget* w)
    {
        if (!w)
            return "nothing";
        QString name = w->accessibleName();
        if (auto* row = qobject_cast<VNTableViewCell*>(w); row && name.isEmpty())
            name = row->textLabel()->text();
        return std::string(w->metaObject()->className()) + " \""
            + (name.isEmpty() ? w->objectName() : name).toStdString() + "\"";
    }

    // No push button of the place becomes a default by having had the keyboard: the
    // defaults before and after each button had it are the same, at most one.
    void checkNoDefaultByFocus(QWidget* in)
    {
        const QList<QPushButton*> buttons = in->findChildren<QPushButton*>();
        std::set<QPushButton*> declared;
        for (QPushButton* b : buttons)
            if (b->isDefault())
                declared.insert(b);
        EXPECT_LE(declared.size(), 1u) << "more than one default button";
        QPointer<QWidget> had = QApplication::focusWidget();
        for (QPushButton* b : buttons) {
            if (!b->isVisible() || !b->isEnabled() || b->focusPolicy() == Qt::NoFocus)
                continue;
            b->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            for (QPushButton* other : buttons)
                EXPECT_EQ(other->isDefault(), declared.count(other) != 0)
                    << describe(other) << (other->isDefault() ? " became" : " stopped being") << " the default when "
                    << describe(b) << " had the keyboard";
        }
        if (had)
            had->setFocus(Qt::OtherFocusReason);
    }

    // Where the keyboard is, a screen reader says what it is: a control with a name, never
    // a nameless one nor a container (a plain widget, a scroll area, a stack) that holds it
    // only because a program put it there.
    static void checkKeyboardIsOnANamedControl(bool screenTakesKeys)
    {
        QWidget* focus = QApplication::focusWidget();
        if (!focus || !screenTakesKeys)
            return;
        QAccessibleInterface* told = QAccessible::queryAccessibleInterface(focus);
        const QString name = told ? told->text(QAccessible::Name) : QString();
        EXPECT_FALSE(name.trimmed().isEmpty()) << "the keyboard is on " << describe(focus) << ", which has no name";
        // A list of the kit's still without rows holds the keyboard itself and draws it.
        const bool scrollsOnly = qobject_cast<QAbstractScrollArea*>(focus) && !qobject_cast<QAbstractItemView*>(focus)
            && !qobject_cast<QTextEdit*>(focus) && !qobject_cast<QPlainTextEdit*>(focus)
            && !qobject_cast<VNTableView*>(focus);
        EXPECT_FALSE(focus->focusPolicy() == Qt::NoFocus || scrollsOnly || qobject_cast<QStackedWidget*>(focus))
            << "the keyboard is on " << describe(focus) << ", a container";
    }

    void checkPlace(const Place& at)
    {
        QWidget* focus = QApplication::focusWidget();
        if (at.kind == Place::Alert) {
            auto* alert = static_cast<VNAlertView*>(at.widget);
            // An alert that asks for text has the keyboard in its field.
            QWidget* expected = alert->findChild<QLineEdit*>();
            if (expected && !expected->isVisible())
                expected = nullptr;
            if (!expected)
                expected = alert->buttonAtIndex(alert->defaultButtonIndex());
            if (!expected)
                expected = alert->buttonAtIndex(alert->cancelButtonIndex());
            if (expected) {
                EXPECT_TRUE(AppTest::pumpUntil([&] { return QApplication::focusWidget() == expected; }, 2))
                    << "the alert \"" << alert->title().toStdString() << "\" has the keyboard on "
                    << describe(QApplication::focusWidget()) << ", not on " << describe(expected);
            } else {
                // A choice of equals: the keyboard on one of them, never a destructive one.
                EXPECT_TRUE(AppTest::pumpUntil(
                    [&] {
                        auto* on = qobject_cast<QPushButton*>(QApplication::focusWidget());
                        return on && alert->isAncestorOf(on)
                            && on != alert->buttonAtIndex(alert->destructiveButtonIndex());
                    },
                    2))
                    << "the alert \"" << alert->title().toStdString() << "\" has the keyboard on "
                    << describe(QApplication::focusWidget());
            }
            checkNoDefaultByFocus(alert);
            return;
        }
        ASSERT_NE(at.top, nullptr);
        QWidget* view = at.top->isViewLoaded() ? at.top->view() : nullptr;
        const std::vector<VNTableViewCell*> rows = view ? usableRows(view) : std::vector<VNTableViewCell*> {};
        QWidget* field = at.kind == Place::Sheet && view ? VNKeyboard::firstField(view) : nullptr;
        // The kit's rule, and what the screen names in its place (a search over its list).
        QWidget* rule = view ? deepest(VNKeyboard::firstControl(view)) : nullptr;
        QWidget* target = view ? deepest(at.top->keyboardTarget()) : nullptr;
        QWidget* named = target && target != rule ? target : nullptr;
        // Back in a screen that a row or button of its own left (a list of choices answered,
        // Back): the keyboard is on that row or button again.
        QWidget* row = nullptr;
        if (auto pressed = m_pressedIn.find({ at.widget, at.top }); pressed != m_pressedIn.end())
            row = VNKeyboard::usable(pressed->second) ? deepest(pressed->second) : nullptr;
        QWidget* expected = row ? row : named ? named : field ? field : rule;
        if (expected) {
            EXPECT_TRUE(AppTest::pumpUntil([&] { return QApplication::focusWidget() == expected; }, 2))
                << "the keyboard is on " << describe(QApplication::focusWidget()) << ", not on "
                << (row            ? "the control that left the screen, "
                           : named ? "the one the screen names, "
                           : field ? "the first field, "
                                   : "its first control, ")
                << describe(expected);
            // A list starts on its first row, or, of choices, on the checked one.
            if (!row && !named && !field && !rows.empty() && qobject_cast<VNTableViewCell*>(expected)
                && !VNAccessibility::rowsAreChoices(expected)) {
                EXPECT_EQ(expected, deepest(rows.front())) << "the first control is not the first row";
            }
        } else {
            // Nothing to act on: the keyboard is in the place all the same, never left behind it.
            focus = QApplication::focusWidget();
            const bool inside = focus && (at.widget == focus || at.widget->isAncestorOf(focus));
            EXPECT_TRUE(inside) << "the keyboard is on " << describe(focus) << ", outside";
        }
        checkKeyboardIsOnANamedControl(expected != nullptr);
        checkNoDefaultByFocus(at.widget);
    }

    void closeEverything()
    {
        for (int i = 0; i < 8 && place().kind != Place::None; ++i) {
            const Place at = place();
            if (at.kind == Place::Alert) {
                static_cast<VNAlertView*>(at.widget)->reject();
            } else if (at.kind == Place::Sheet) {
                if (at.top && at.top->presentingViewController())
                    root->topMostController()->dismissViewController(false);
                else
                    static_cast<QDialog*>(at.widget)->reject();
            } else if (at.kind == Place::Popover) {
                for (VNPopoverController* p : popovers())
                    p->dismissPopoverAnimated(false);
            } else if (at.kind == Place::Window) {
                at.widget->close();
            }
            settle(0.05);
        }
        if (root->topMostController() != root)
            root->topMostController()->dismissViewController(false);
        model->stop();
        // A row that opened or made another session: the walk goes on in its own.
        if (model->currentSession() != session) {
            model->setCurrentSession(session);
            model->notificationCenter().post(KRNewSessionCreatedNotification, this);
            AppTest::pumpUntil([&] { return timeline() != nullptr; }, 5);
        }
        settle(0.05);
    }

    // The buttons shown in view outside its lists, in order: push and tool buttons and the
    // kit's own buttons (not its knobs and faders, which set values).
    static std::vector<QWidget*> pressables(QWidget* view)
    {
        std::vector<QWidget*> found;
        if (!view)
            return found;
        for (QWidget* w : view->findChildren<QWidget*>()) {
            const bool button = qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w)
                || (qobject_cast<VNButton*>(w) && !qobject_cast<VNSlidingButton*>(w)
                    && !qobject_cast<VNRotatingButton*>(w));
            if (button && w->isVisible() && w->isEnabled() && !VNTableView::tableOf(w))
                found.push_back(w);
        }
        return found;
    }

    // A step that presses a row (Return) or a button (a click) found again by what it says:
    // an earlier path may have changed the rows (a send added leaves one bus fewer to send to).
    Step pressAgain(const std::string& name, bool row)
    {
        return [this, name, row] {
            const Place now = place();
            std::vector<QWidget*> shown;
            if (now.top && now.top->isViewLoaded()) {
                if (row)
                    for (VNTableViewCell* cell : usableRows(now.top->view()))
                        shown.push_back(cell);
                else
                    shown = pressables(now.top->view());
            }
            for (QWidget* again : shown)
                if (describe(again) == name) {
                    if (row) {
                        m_pressedIn[{ now.widget, now.top }] = again;
                        again->setFocus(Qt::TabFocusReason);
                        QTest::keyClick(again, Qt::Key_Return);
                    } else {
                        // A button a click gives the keyboard to has it back when what it
                        // opened closes (a sliding kit list chosen from, or left with Back).
                        if (again->focusPolicy() & Qt::ClickFocus)
                            m_pressedIn[{ now.widget, now.top }] = again;
                        QTest::mouseClick(again, Qt::LeftButton);
                    }
                    return;
                }
            gone = true;
        };
    }

    // What a user can do next in the place: its rows (Return on each) and, outside forms,
    // its buttons (a click on each).
    std::vector<std::pair<std::string, Step>> actionsIn(const Place& at)
    {
        std::vector<std::pair<std::string, Step>> actions;
        if (!at.top || !at.top->isViewLoaded())
            return actions;
        for (VNTableViewCell* row : usableRows(at.top->view()))
            actions.emplace_back("row " + describe(row), pressAgain(describe(row), true));
        if (at.kind == Place::Sheet)
            return actions;
        for (QWidget* button : pressables(at.top->view()))
            actions.emplace_back("button " + describe(button), pressAgain(describe(button), false));
        return actions;
    }

    // What shows, in words that compare across two runs of one path.
    std::string describePlace(const Place& at) const
    {
        static const char* kinds[] = { "nothing", "alert", "sheet", "popover", "window" };
        std::string text = kinds[at.kind];
        if (auto* alert = qobject_cast<VNAlertView*>(at.widget))
            text += " \"" + alert->title().toStdString() + "\"";
        if (at.top)
            text += std::string(" ") + at.top->metaObject()->className() + " \"" + at.top->title().toStdString() + "\"";
        return text;
    }

    // Runs the path's steps from a bare window; answers the place before the last step.
    Place run(const Path& path)
    {
        closeEverything();
        m_pressedIn.clear();
        gone = false;
        Place before;
        for (const Step& step : path.steps) {
            before = place();
            step();
            if (HasFatalFailure() || gone)
                return before;
            settle();
        }
        return before;
    }

    static int harmlessButton(VNAlertView* alert)
    {
        if (alert->cancelButtonIndex() >= 0)
            return alert->cancelButtonIndex();
        return alert->numberOfButtons() == 1 ? 0 : -1;
    }

    // Escape closes the alert as its harmless button does, and no more: what shows after is
    // what a click on that button leaves. The keyboard goes back to where it was.
    void checkEscape(const Path& path, VNAlertView* alert)
    {
        const int harmless = harmlessButton(alert);
        if (harmless < 0)
            return;
        QPointer<QWidget> had = focusAtAlert;
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : alert, Qt::Key_Escape);
        EXPECT_TRUE(AppTest::pumpUntil([&] { return place().kind != Place::Alert; }, 2)) << "Escape left the alert up";
        settle();
        const std::string escaped = describePlace(place());
        if (had && had->isVisible()) {
            EXPECT_EQ(QApplication::focusWidget(), had.data()) << "the keyboard did not go back to " << describe(had);
        }
        run(path);
        if (gone)
            return;
        const Place again = place();
        ASSERT_EQ(again.kind, Place::Alert) << "the path shows no alert the second time";
        auto* same = static_cast<VNAlertView*>(again.widget);
        QTest::mouseClick(same->buttonAtIndex(harmless), Qt::LeftButton);
        AppTest::pumpUntil([&] { return place().kind != Place::Alert; }, 2);
        settle();
        EXPECT_EQ(escaped, describePlace(place()))
            << "Escape did not do what \"" << same->buttonTitleAtIndex(harmless).toStdString() << "\" does";
    }

    // Runs the path from a bare window, checks what it opened and walks on from there.
    void walk(const Path& path, int depth, std::set<std::string>& walked)
    {
        SCOPED_TRACE(path.name);
        const Place before = run(path);
        if (HasFatalFailure() || gone)
            return;
        const Place at = place();
        // Nothing opened (the row or button acted in its own screen, or closed it).
        if (at.kind == Place::None || (at.widget == before.widget && at.top == before.top))
            return;
        checkPlace(at);
        if (at.kind == Place::Alert) {
            checkEscape(path, static_cast<VNAlertView*>(at.widget));
            return;
        }
        const std::string identity = std::string(at.top ? at.top->metaObject()->className() : "?") + " \""
            + (at.top ? at.top->title().toStdString() : std::string()) + "\"";
        if (depth >= 2 || !walked.insert(identity).second)
            return;
        for (auto& [name, action] : actionsIn(at)) {
            Path next = path;
            next.name += " > " + name;
            next.steps.push_back(action);
            walk(next, depth + 1, walked);
            if (HasFatalFailure())
                return;
        }
    }

    std::shared_ptr<RecordingDesktopServices> desktop;
    std::shared_ptr<KRSoundSession> session;
    QPointer<QWidget> focusAtAlert;
    // A step found nothing to press any more: the path is not walked.
    bool gone = false;
    // The row or button pressed last in each place (its widget and screen) of the path being
    // run.
    std::map<std::pair<QWidget*, VNViewController*>, QPointer<QWidget>> m_pressedIn;
};

} // namespace

TEST_F(ScreensFit, EveryScreenFitsTheWindowAtItsUsualAndItsSmallestSize)
{
    for (const QSize size : { QSize(1280, 800), window->minimumSizeHint() }) {
        window->resize(size);
        AppTest::pumpUntil([&] { return window->size() == size; }, 5);
        waitForLayout(window.get());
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

TEST_F(KeyboardWalk, EveryScreenOpensWithTheKeyboardOnItsFirstRowAndNoDefaultByFocus)
{
    std::vector<Path> openers;
    KRScreenRegistry& registry = KRScreenRegistry::shared();
    for (const std::string& name : registry.presenterNames()) {
        std::vector<KRScreenContext> contexts;
        for (const auto& track : model->currentSession()->tracks())
            contexts.push_back({ host(), track, {} });
        if (name == KRScreenName::EffectPanel) {
            contexts.clear();
            for (const char* effect : { "vornak_reverb", "vornak_delay" })
                contexts.push_back({ host(), nullptr, effect });
        }
        for (const KRScreenContext& context : contexts)
            openers.push_back({ name + (context.bus ? " for " + context.bus->name() : " " + context.name),
                { [name, context] { KRScreenRegistry::shared().present(name, context); } } });
    }
    // The window's session commands, as the registry installs them.
    QWidget commands;
    registry.installCommands(&commands);
    for (QAction* action : commands.actions()) {
        const QString name = action->objectName();
        openers.push_back({ "command " + name.toStdString(), { [this, name] {
                               if (QAction* own = windowCommand(name.toLatin1().constData()))
                                   own->trigger();
                           } } });
    }
    // Each button of a track's strip, for each kind of track, by a click.
    for (const auto& track : model->currentSession()->tracks()) {
        timeline()->setSelectedTrack(track);
        settle(0.1);
        int index = 0;
        for (QWidget* button : pressables(timeline()->stripView())) {
            const int at = index++;
            openers.push_back({ "strip of " + track->name() + " " + describe(button), { [this, track, at] {
                                   timeline()->setSelectedTrack(track);
                                   settle(0.1);
                                   const std::vector<QWidget*> again = pressables(timeline()->stripView());
                                   ASSERT_LT(size_t(at), again.size());
                                   QTest::mouseClick(again[size_t(at)], Qt::LeftButton);
                               } } });
        }
    }
    ASSERT_GT(openers.size(), 10u);
    std::set<std::string> walked;
    for (const Path& opener : openers) {
        walk(opener, 0, walked);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(walked.size(), 20u) << "the walk reached few screens";
}
