/*
 * Implements the table row widget: its labels, image and accessory, selection highlighting by
 * swapping the palette, and the paths by which a row's clicks, keys and context menu reach its
 * table. A cell finds its table through VNTableView::tableOf and asks it for its index path on
 * each call instead of storing one. createNamed builds cells by class name through the nib
 * registry and registers every factory on first use. layoutSubviews reserves the accessory's slot
 * at the right before it splits the rest between title and detail, and paintEvent draws the
 * accessory into that same slot.
 */
#include "VNTableViewCell.h"

#include "KZDecimalTextFieldCell.h"
#include "KZMenuButtonCell.h"
#include "KZSliderCell.h"
#include "KZStepperCell.h"
#include "KZSwitchCell.h"
#include "KZTextFieldCell.h"
#include "Localization.h"
#include "Log.h"
#include "VNButtonCell.h"
#include "VNCheckmarkCell.h"
#include "VNNibRegistry.h"
#include "VNTableView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <utility>

namespace {

// Side inset of the labels and image, also the gap after the image and before an accessory view.
constexpr int kMargin = 10;
// Width of the slot for a drawn checkmark or chevron; paintEvent centres them in it.
constexpr int kAccessoryWidth = 20;

} // namespace

VNTableViewCell::VNTableViewCell(CellStyle style, const QString& reuseIdentifier, QWidget* parent)
    : QWidget(parent)
    , m_style(style)
    , m_reuseIdentifier(reuseIdentifier)
{
    // The row must take the keyboard by Tab and by click, or keyPressEvent never sees Return,
    // Delete or the arrows.
    setFocusPolicy(Qt::StrongFocus);
    m_textLabel = new QLabel(this);
    m_detailLabel = new QLabel(this);
    m_detailLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The value beside a row's title is the palette's link colour, as a choice one can
    // change: a role, not a colour, so that a selected row recolours it (see below).
    m_detailLabel->setForegroundRole(QPalette::Link);
    // Only Value1 shows the detail; layoutSubviews also gives it no width while its text is empty.
    m_detailLabel->setVisible(style == CellStyle::Value1);
    // Clicks on the text pass through to the cell, so mouseReleaseEvent can select the row.
    for (QLabel* label : { m_textLabel, m_detailLabel })
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

VNTableViewCell* VNTableViewCell::create() { return new VNTableViewCell(CellStyle::Value1); }

void VNTableViewCell::registerCellClasses()
{
    // Checks the first name registered, so a later call returns at once and no name is registered
    // twice.
    if (VNNibRegistry::hasNib("VNTableViewCell"))
        return;
    VNNibRegistry::registerNib("VNTableViewCell", [] { return VNTableViewCell::create(); });
    VNNibRegistry::registerNib("VNCheckmarkCell", [] { return VNCheckmarkCell::create(); });
    VNNibRegistry::registerNib("VNButtonCell", [] { return VNButtonCell::create(); });
    VNNibRegistry::registerNib("KZMenuButtonCell", [] { return KZMenuButtonCell::create(); });
    VNNibRegistry::registerNib("KZSwitchCell", [] { return KZSwitchCell::create(); });
    VNNibRegistry::registerNib("KZTextFieldCell", [] { return KZTextFieldCell::create(); });
    VNNibRegistry::registerNib("KZDecimalTextFieldCell", [] { return KZDecimalTextFieldCell::create(); });
    VNNibRegistry::registerNib("KZSliderCell", [] { return KZSliderCell::create(); });
    VNNibRegistry::registerNib("KZStepperCell", [] { return KZStepperCell::create(); });
}

VNTableViewCell* VNTableViewCell::createNamed(const QString& className)
{
    registerCellClasses();
    QObject* object = VNNibRegistry::instantiate(className);
    // An object of another class fails the cast; it is logged and deleted. A null from the
    // registry returns null without a log here.
    auto* cell = qobject_cast<VNTableViewCell*>(object);
    if (!cell) {
        if (object)
            logLine("%s is not a table cell", qPrintable(className));
        delete object;
    }
    return cell;
}

QVariant VNTableViewCell::value() const { return m_textLabel->text(); }

void VNTableViewCell::setValue(const QVariant& value) { m_textLabel->setText(value.toString()); }

void VNTableViewCell::setTitleText(const QString& title)
{
    m_textLabel->setText(title);
    nameControl(title);
}

void VNTableViewCell::nameControl(const QString& title)
{
    // The focus proxy wins over the accessory view; with neither, the title names no control.
    if (QWidget* control = focusProxy() ? focusProxy() : m_accessoryView)
        control->setAccessibleName(title);
}

void VNTableViewCell::setImage(const VNImage& image)
{
    m_image = image;
    layoutSubviews();
    update();
}

void VNTableViewCell::setAccessoryType(Accessory accessory)
{
    m_accessory = accessory;
    layoutSubviews();
    update();
}

void VNTableViewCell::setAccessoryView(QWidget* view)
{
    // Without this check, setting the current view again would delete it and then keep the
    // dangling pointer.
    if (m_accessoryView == view)
        return;
    // The cell owns its accessory view, so the one replaced is deleted.
    delete m_accessoryView;
    m_accessoryView = view;
    if (view) {
        view->setParent(this);
        view->show();
    }
    layoutSubviews();
}

void VNTableViewCell::setRowSelected(bool selected)
{
    if (m_rowSelected == selected)
        return;
    m_rowSelected = selected;
    // With SelectionStyle None the flag still changes but the palette stays as it was.
    const bool highlighted = selected && m_selectionStyle != SelectionStyle::None;
    // The saved palette's presence marks a highlight in effect, so the palette is saved once when
    // highlighting starts and restored once when it ends.
    if (highlighted != m_paletteBeforeHighlight.has_value()) {
        if (highlighted) {
            // Every text of a highlighted row, and its accessory, reads in the highlighted
            // text colour: the title, the detail in its link colour and the secondary lines
            // in the placeholder colour alike, whatever draws them, since each draws in a
            // role of the row's palette. Their own colours are made for the row's base and
            // can be unreadable on the highlight.
            m_paletteBeforeHighlight = palette();
            QPalette selectedPalette = palette();
            // The Disabled group is left as it is; only active and inactive windows get the
            // highlighted text colour.
            for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
                const QColor text = selectedPalette.color(group, QPalette::HighlightedText);
                for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                         QPalette::Link, QPalette::PlaceholderText })
                    selectedPalette.setColor(group, role, text);
            }
            setPalette(selectedPalette);
        } else {
            // Restores the saved palette and empties the slot in one step, so the next highlight
            // saves afresh.
            setPalette(*std::exchange(m_paletteBeforeHighlight, std::nullopt));
        }
    }
    update();
}

void VNTableViewCell::valueDidChange()
{
    VNTableView* table = VNTableView::tableOf(this);
    if (!table) {
        logLine("Table view not cound for control cell %s", qPrintable(metaObject()->className()));
        return;
    }
    // The index path is looked up now, so a row moved by deleteRow or reused after a reload
    // reports its current place.
    if (table->delegate())
        table->delegate()->didChangeRowValue(table, table->indexPathForCell(this));
}

void VNTableViewCell::rowPressed()
{
    VNTableView* table = VNTableView::tableOf(this);
    if (!table) {
        logLine("Table view not cound for control cell %s", qPrintable(metaObject()->className()));
        return;
    }
    table->selectRow(table->indexPathForCell(this));
}

QRect VNTableViewCell::contentRect() const { return rect().adjusted(kMargin, 4, -kMargin, -4); }

void VNTableViewCell::resizeEvent(QResizeEvent*) { layoutSubviews(); }

void VNTableViewCell::layoutSubviews()
{
    int left = kMargin;
    int right = width() - kMargin;
    if (!m_image.isNull())
        left += int(m_image.size().width()) + kMargin;
    if (m_accessoryView) {
        const QSize hint = m_accessoryView->sizeHint();
        // The view is capped at half the cell. For a cell 300 wide and a hint 200 wide, w is 150
        // and it sits at x 140. right then becomes 130.
        const int w = std::min(hint.width(), width() / 2);
        m_accessoryView->setGeometry(right - w, (height() - hint.height()) / 2, w, hint.height());
        right -= w + kMargin;
    } else if (m_accessory != Accessory::None) {
        right -= kAccessoryWidth;
    }
    // Clamped at 0 so a narrow cell never gives the labels a negative width.
    const int span = std::max(0, right - left);
    if (m_style == CellStyle::Value1 && !m_detailLabel->text().isEmpty()) {
        // The detail gets at most half the span. For span 200 and a detail hint of 140, the detail
        // is 100 wide and the title 96, with a 4-pixel gap.
        const int detailWidth = std::min(span / 2, m_detailLabel->sizeHint().width());
        m_textLabel->setGeometry(left, 0, span - detailWidth - 4, height());
        m_detailLabel->setGeometry(right - detailWidth, 0, detailWidth, height());
    } else {
        m_textLabel->setGeometry(left, 0, span, height());
        // A zero-width detail at the right edge keeps an empty detail out of the title's way.
        m_detailLabel->setGeometry(right, 0, 0, height());
    }
}

void VNTableViewCell::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool highlighted = m_rowSelected && m_selectionStyle != SelectionStyle::None;
    // Mirrors the condition in setRowSelected, so the fill and the text colours change together.
    p.fillRect(rect(), palette().color(highlighted ? QPalette::Highlight : QPalette::Base));
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1));
        // Inset by half a pixel so the 1-pixel pen falls on whole pixels inside the cell.
        p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (!m_image.isNull()) {
        const QSizeF size = m_image.size();
        m_image.draw(p, QRectF(kMargin, (height() - size.height()) / 2, size.width(), size.height()));
    }
    // An accessory view replaces the drawn accessory; the image is already drawn by then.
    if (m_accessoryView)
        return;
    // Centre of the slot that layoutSubviews reserved: kMargin plus half of kAccessoryWidth from
    // the right edge.
    const double cx = width() - kMargin - kAccessoryWidth / 2.0;
    const double cy = height() / 2.0;
    // Drawn in palette roles (Link for the checkmark, PlaceholderText for the chevron), so the
    // highlighted palette recolours them too.
    QPen pen(palette().color(QPalette::Link), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (m_accessory == Accessory::Checkmark) {
        p.setPen(pen);
        QPainterPath tick;
        tick.moveTo(cx - 6, cy);
        tick.lineTo(cx - 2, cy + 5);
        tick.lineTo(cx + 6, cy - 6);
        p.drawPath(tick);
    } else if (m_accessory == Accessory::DisclosureIndicator) {
        pen.setColor(palette().color(QPalette::PlaceholderText));
        p.setPen(pen);
        QPainterPath chevron;
        chevron.moveTo(cx - 3, cy - 6);
        chevron.lineTo(cx + 3, cy);
        chevron.lineTo(cx - 3, cy + 6);
        p.drawPath(chevron);
    }
}

void VNTableViewCell::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must fall inside the cell, so a press dragged off the row does not select it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        rowPressed();
}

void VNTableViewCell::keyPressEvent(QKeyEvent* event)
{
    // May be null; Return, Enter and Space still reach rowPressed, which logs it.
    VNTableView* table = VNTableView::tableOf(this);
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        rowPressed();
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (table)
            table->requestDelete(table->indexPathForCell(this));
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Also reached from a row's text field, which leaves the arrows to its row.
        if (table && event->modifiers() == Qt::NoModifier)
            table->focusAdjacentRow(this, event->key() == Qt::Key_Down);
        return;
    default:
        // Other keys go to QWidget, which passes them on to the parent.
        QWidget::keyPressEvent(event);
    }
}

void VNTableViewCell::contextMenuEvent(QContextMenuEvent* event)
{
    VNTableView* table = VNTableView::tableOf(this);
    if (!table || !table->dataSource())
        return;
    const VNIndexPath indexPath = table->indexPathForCell(this);
    // Only editable rows get a menu; otherwise the event ends here with nothing shown.
    if (!table->dataSource()->canEditRow(table, indexPath))
        return;
    QMenu menu;
    QAction* remove = menu.addAction(QString::fromStdString(localized("Delete")));
    // The index path is looked up again because the table can change while the menu's event loop
    // runs.
    if (menu.exec(event->globalPos()) == remove)
        table->requestDelete(table->indexPathForCell(this));
}
