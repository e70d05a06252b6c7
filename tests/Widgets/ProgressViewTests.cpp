#include "WidgetTestSupport.h"

#include "ModalProgressView.h"
#include "VNActivityIndicator.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

class ProgressViewTest : public WidgetTest {
protected:
    void TearDown() override
    {
        if (auto* p = ModalProgressView::currentInstance())
            p->dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WidgetTest::TearDown();
    }
};

TEST_F(ProgressViewTest, OneSharedInstanceUntilDismissedThenAFreshOne)
{
    ModalProgressView* first = ModalProgressView::progressView();
    EXPECT_EQ(ModalProgressView::progressView(), first);
    first->textLabel()->setText("Rendering...");
    QWidget host;
    host.resize(400, 300);
    first->presentInView(&host);
    EXPECT_TRUE(first->activityIndicator()->isAnimating());
    EXPECT_EQ(first->geometry(), host.rect());
    first->dismiss();
    EXPECT_FALSE(first->activityIndicator()->isAnimating());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ModalProgressView::currentInstance(), nullptr);
    EXPECT_TRUE(ModalProgressView::progressView()->textLabel()->text().isEmpty());
}

TEST_F(ProgressViewTest, SwallowsClicksKeysAndShortcutsMeantForTheWindowBeneath)
{
    QWidget window;
    window.resize(400, 300);
    auto* button = new QPushButton("Play", &window);
    button->setGeometry(10, 10, 100, 30);
    auto* field = new QLineEdit(&window);
    field->setGeometry(10, 60, 200, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    int shortcuts = 0;
    auto* save = new QAction(&window);
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    window.addAction(save);
    QObject::connect(save, &QAction::triggered, [&] { ++shortcuts; });
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    field->setFocus();

    // Without the overlay everything gets through.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A);
    QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(clicks, 1);
    ASSERT_EQ(field->text(), "a");
    ASSERT_EQ(shortcuts, 1);
    const int shortcutsBefore = shortcuts;

    ModalProgressView* progress = ModalProgressView::progressView();
    progress->presentInView(&window);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_B);
    QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(field->text(), "a");
    EXPECT_EQ(shortcuts, shortcutsBefore);

    progress->dismiss();
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_C);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(field->text(), "ac");
}

} // namespace
