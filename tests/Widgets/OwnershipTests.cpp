#include "WidgetTestSupport.h"

#include "VNNavigationPopoverController.h"
#include "VNPopoverController.h"
#include "VNViewController.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace {

using OwnershipTest = WidgetTest;

// A screen whose destructor reads its own label, as a screen stopping its meters does:
// under the sanitizer, a view freed before its controller is a use after free here.
class Probe : public VNViewController {
public:
    explicit Probe(std::vector<std::string>* log, std::string name)
        : m_log(log)
        , m_name(std::move(name))
    {
        setContentSizeForViewInPopover({ 200, 150 });
    }
    ~Probe() override
    {
        const bool standing = isViewLoaded();
        m_log->push_back(m_name + (standing ? " went with its view " + m_label->text().toStdString() : " went"));
    }

protected:
    QWidget* loadView() override
    {
        auto* root = new QWidget;
        m_label = new QLabel("standing", root);
        return root;
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    QLabel* m_label = nullptr;
};

// Every way a screen goes, its destructor still finds its view: a popover dismissed, a host
// deleted under a shown popover (the window closing), a screen pushed in a popover's stack,
// a presenter deleted, a screen embedded in another's view whose window goes, a screen in a
// window of its own closed.
TEST_F(OwnershipTest, EveryWayAScreenGoesItsDestructorFindsItsViewStanding)
{
    const char* const standing = "probe went with its view standing";
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>*)> run;
    };
    const Case cases[] = {
        { "a popover dismissed",
            [](std::vector<std::string>* log) {
                QWidget host;
                host.resize(800, 600);
                auto popover = VNPopoverController::create(new Probe(log, "probe"));
                popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &host, VNPopoverController::ArrowAny, false);
                popover->dismissPopoverAnimated(false);
                popover.reset();
                QCoreApplication::processEvents();
            } },
        { "the host of a shown popover deleted",
            [](std::vector<std::string>* log) {
                auto* host = new QWidget;
                host->resize(800, 600);
                VNPopoverController::create(new Probe(log, "probe"))
                    ->presentPopoverFromRect({ 100, 100, 20, 20 }, host, VNPopoverController::ArrowAny, false);
                delete host;
                QCoreApplication::processEvents();
            } },
        { "a screen pushed in a navigation popover whose host goes",
            [](std::vector<std::string>* log) {
                auto* host = new QWidget;
                host->resize(800, 600);
                auto popover = VNNavigationPopoverController::create(new VNViewController);
                popover->presentPopoverFromRect({ 100, 100, 20, 20 }, host, VNPopoverController::ArrowAny, false);
                popover->navigationController()->pushViewController(new Probe(log, "probe"), false);
                popover.reset();
                delete host;
                QCoreApplication::processEvents();
            } },
        { "a presenter deleted",
            [](std::vector<std::string>* log) {
                auto* presenter = new VNViewController;
                presenter->view()->resize(800, 600);
                presenter->presentViewController(new Probe(log, "probe"), false);
                delete presenter;
            } },
        { "the window of a screen embedding another goes",
            [](std::vector<std::string>* log) {
                auto* window = new QWidget;
                auto* outer = new Probe(log, "outer");
                outer->view()->setParent(window);
                auto* inner = new Probe(log, "probe");
                inner->setParent(outer);
                inner->view()->setParent(outer->view());
                delete window;
                EXPECT_FALSE(outer->isViewLoaded());
                delete outer;
            } },
        { "a screen in a window of its own closed",
            [](std::vector<std::string>* log) {
                auto* screen = new Probe(log, "probe");
                QPointer<Probe> alive(screen);
                screen->showAsWindow(nullptr, Qt::Tool);
                screen->view()->close();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                EXPECT_TRUE(alive.isNull());
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        c.run(&log);
        EXPECT_NE(std::find(log.begin(), log.end(), standing), log.end()) << testing::PrintToString(log);
    }
}

// A screen shown in a popover has the keyboard (its own keys beat the window's actions on
// the same keys) and gives it back to the control that had it when it closes; a screen
// that takes no keys leaves the keyboard with the overlay, which answers Escape.
TEST_F(OwnershipTest, APopoverScreenHasTheKeyboardAndGivesItBack)
{
    QWidget window;
    window.resize(800, 600);
    auto* control = new QPushButton("Control", &window);
    int windowKeys = 0;
    auto* windowAction = new QAction(&window);
    windowAction->setShortcut(Qt::Key_M);
    windowAction->setShortcutContext(Qt::WindowShortcut);
    window.addAction(windowAction);
    QObject::connect(windowAction, &QAction::triggered, [&] { ++windowKeys; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    control->setFocus();

    struct Keys : VNViewController {
        int presses = 0;
        QWidget* loadView() override
        {
            auto* root = new QWidget;
            // A view that answers keys of its own, and says what it is.
            root->setFocusPolicy(Qt::ClickFocus);
            root->setAccessibleName("Keys");
            auto* action = new QAction(root);
            action->setShortcut(Qt::Key_M);
            action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
            QObject::connect(action, &QAction::triggered, [this] { ++presses; });
            root->addAction(action);
            (new QLineEdit(root))->setAccessibleName("Field");
            return root;
        }
        void viewDidLoad() override { answerKeysOfViewActions(); }
    };
    auto* screen = new Keys;
    auto popover = VNPopoverController::create(screen);
    popover->presentPopoverFromRect({ 100, 100, 20, 20 }, &window, VNPopoverController::ArrowAny, false);
    ASSERT_EQ(QApplication::focusWidget(), screen->view());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_M);
    EXPECT_EQ(screen->presses, 1);
    EXPECT_EQ(windowKeys, 0) << "the screen's key never reaches the window's action";
    popover->dismissPopoverAnimated(false);
    EXPECT_EQ(QApplication::focusWidget(), control);
    QTest::keyClick(control, Qt::Key_M);
    EXPECT_EQ(windowKeys, 1) << "closed, the screen gives the keys back";

    auto plain = VNPopoverController::create(new VNViewController);
    plain->presentPopoverFromRect({ 100, 100, 20, 20 }, &window, VNPopoverController::ArrowAny, false);
    EXPECT_EQ(QApplication::focusWidget(), plain->view());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(plain->isPopoverVisible());
    EXPECT_EQ(QApplication::focusWidget(), control);
    QCoreApplication::processEvents();
}

} // namespace
