// A control that takes the keyboard inside scroll areas that keep it in sight is scrolled
// into view, in every such area around it; one that a click gives the keyboard stays put.

#include "WidgetTestSupport.h"

#include "VNKeyboardInSight.h"

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

class KeyboardInSightTest : public WidgetTest { };

// A window 300 x 200 scrolling over a page 600 high, at whose y 300 an area 150 high scrolls
// over a panel 1200 x 500 with a button at its far corner.
struct NestedAreas {
    NestedAreas()
    {
        window.resize(300, 200);
        outer = new QScrollArea(&window);
        outer->setGeometry(window.rect());
        auto* page = new QWidget;
        page->resize(280, 600);
        start = new QPushButton("Start", page);
        start->move(4, 4);
        inner = new QScrollArea(page);
        inner->setGeometry(0, 300, 280, 150);
        auto* panel = new QWidget;
        panel->resize(1200, 500);
        far = new QPushButton("Far", panel);
        far->setGeometry(1100, 440, 60, 30);
        inner->setWidget(panel);
        outer->setWidget(page);
    }
    void scrollHome()
    {
        for (QScrollArea* area : { outer, inner }) {
            area->horizontalScrollBar()->setValue(0);
            area->verticalScrollBar()->setValue(0);
        }
    }
    bool farInSight() const
    {
        const QRect inInner(far->mapTo(inner->viewport(), QPoint(0, 0)), far->size());
        const QRect inOuter(far->mapTo(outer->viewport(), QPoint(0, 0)), far->size());
        return inner->viewport()->rect().contains(inInner) && outer->viewport()->rect().contains(inOuter);
    }
    bool scrolled() const
    {
        return outer->verticalScrollBar()->value() != 0 || inner->horizontalScrollBar()->value() != 0
            || inner->verticalScrollBar()->value() != 0;
    }

    QWidget window;
    QScrollArea* outer;
    QScrollArea* inner;
    QPushButton* start;
    QPushButton* far;
};

} // namespace

TEST_F(KeyboardInSightTest, TheControlThatTakesTheKeyboardComesIntoSightThroughEveryArea)
{
    NestedAreas areas;
    VNKeyboardInSight::keep(areas.outer);
    VNKeyboardInSight::keep(areas.inner);
    areas.window.show();
    areas.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&areas.window));
    const std::pair<Qt::FocusReason, bool> cases[]
        = { { Qt::TabFocusReason, true }, { Qt::BacktabFocusReason, true }, { Qt::ShortcutFocusReason, true },
              { Qt::OtherFocusReason, true }, { Qt::MouseFocusReason, false }, { Qt::ActiveWindowFocusReason, false } };
    for (const auto& [reason, shows] : cases) {
        SCOPED_TRACE(int(reason));
        areas.start->setFocus(Qt::MouseFocusReason);
        areas.scrollHome();
        ASSERT_FALSE(areas.farInSight());
        areas.far->setFocus(reason);
        ASSERT_TRUE(areas.far->hasFocus());
        EXPECT_EQ(areas.farInSight(), shows);
        EXPECT_EQ(areas.scrolled(), shows);
    }
}

// Only the areas asked to keep the keyboard in sight scroll for it.
TEST_F(KeyboardInSightTest, AnAreaNotAskedScrollsNothing)
{
    NestedAreas areas;
    VNKeyboardInSight::keep(areas.inner);
    areas.window.show();
    areas.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&areas.window));
    areas.far->setFocus(Qt::TabFocusReason);
    EXPECT_GT(areas.inner->verticalScrollBar()->value(), 0);
    EXPECT_GT(areas.inner->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(areas.outer->verticalScrollBar()->value(), 0);
}
