// Shift+F10 is the Menu key: the control holding the keyboard, or the first of its parents
// that takes it, gets a context-menu event of reason Keyboard; a key nobody took it for stays
// a key.

#include "WidgetTestSupport.h"

#include "VNContextMenuKey.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<std::string> menus; // who took a menu, and why it came
    QPoint at;
    QPoint globalAt;
    int keys = 0; // F10 presses that reached a control as keys
};

// A control, or what holds it, that takes the context-menu event or leaves it.
template <class Base> class Probe : public Base {
public:
    Probe(const char* name, Seen& seen)
        : m_name(name)
        , m_seen(seen)
    {
        this->setAccessibleName(name);
    }
    bool takes = true;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        if (!takes) {
            event->ignore();
            return;
        }
        m_seen.menus.push_back(m_name + (event->reason() == QContextMenuEvent::Keyboard ? " by key" : " other"));
        m_seen.at = event->pos();
        m_seen.globalAt = event->globalPos();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_F10)
            ++m_seen.keys;
        Base::keyPressEvent(event);
    }

private:
    std::string m_name;
    Seen& m_seen;
};

class ContextMenuKeyTest : public WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        VNContextMenuKey::install();
    }
};

} // namespace

TEST_F(ContextMenuKeyTest, ShiftF10GivesTheFocusedControlOrItsHolderOneMenuElseStaysAKey)
{
    struct Case {
        const char* what;
        bool buttonTakes;
        bool holderTakes;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        std::vector<std::string> menus;
        int keys;
    };
    for (const Case& k : {
             Case { "the control takes it", true, true, Qt::ShiftModifier, false, { "button by key" }, 0 },
             Case { "what holds it does", false, true, Qt::ShiftModifier, false, { "holder by key" }, 0 },
             Case { "none does: a key", false, false, Qt::ShiftModifier, false, {}, 2 },
             Case { "F10 alone", true, true, Qt::NoModifier, false, {}, 2 },
             Case { "Ctrl+Shift+F10", true, true, Qt::ShiftModifier | Qt::ControlModifier, false, {}, 2 },
             Case { "a key held down repeats no menu", true, true, Qt::ShiftModifier, true, {}, 2 },
         }) {
        SCOPED_TRACE(k.what);
        Seen seen;
        Probe<QWidget> holder("holder", seen);
        auto* button = new Probe<QPushButton>("button", seen);
        (new QVBoxLayout(&holder))->addWidget(button);
        button->takes = k.buttonTakes;
        holder.takes = k.holderTakes;
        holder.show();
        QApplication::setActiveWindow(&holder);
        button->setFocus();
        ASSERT_TRUE(button->hasFocus());

        QKeyEvent press(QEvent::KeyPress, Qt::Key_F10, k.modifiers, QString(), k.autoRepeat);
        QApplication::sendEvent(button, &press);
        EXPECT_EQ(seen.menus, k.menus);
        EXPECT_EQ(seen.keys, k.keys) << "the button and then its holder hear a key nobody took";
        if (!seen.menus.empty() && k.buttonTakes) {
            EXPECT_TRUE(button->rect().contains(seen.at)) << seen.at.x() << "," << seen.at.y();
            EXPECT_EQ(seen.globalAt, button->mapToGlobal(seen.at));
        }
    }
}
