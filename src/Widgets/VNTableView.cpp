/*
 * A scroll area that lays out sections on one content widget, each a caption header, then rows,
 * then a caption footer. reloadData rebuilds them from the data source and takes heights from the
 * optional delegate. Geometry is worked out on each call rather than stored: rectForHeader sums
 * the heights of the sections before it, and rectForRow and rectForFooter build on that. Rows are
 * pooled by reuse identifier on reload and handed back by dequeueReusableCell. layoutRows places
 * every widget, keeps the tab order in row order and decides whether the rows or the table take
 * the keyboard, and reloadData and deleteRow keep the keyboard on the same or a neighbouring row.
 */
#include "VNTableView.h"

#include "VNBlockAlertView.h"
#include "VNKeyboard.h"
#include "VNTableViewCell.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The height of a header or footer with text; one without text gets kGroupedGap in grouped style
// and 0 in plain style.
constexpr double kTitledHeaderHeight = 32;
constexpr double kGroupedGap = 10;
constexpr int kFooterPadding = 8;

QLabel* makeCaption(QWidget* parent, const QString& text, bool header)
{
    auto* label = new QLabel(text, parent);
    label->setIndent(12);
    label->setAlignment(Qt::AlignLeft | (header ? Qt::AlignBottom : Qt::AlignTop));
    // A footer explains: it wraps, and its section grows to hold it.
    label->setWordWrap(!header);
    QFont font = label->font();
    font.setBold(header);
    label->setFont(font);
    label->show();
    return label;
}

// Null-safe, so it serves as a find_if predicate over row lists: a row counts only when visible,
// enabled and reachable by Tab.
bool takesKeys(const VNTableViewCell* row)
{
    return row && row->isVisible() && row->isEnabled() && (row->focusPolicy() & Qt::TabFocus);
}

} // namespace

VNTableView::VNTableView(Style style, QWidget* parent)
    : QScrollArea(parent)
    , m_style(style)
{
    setFrameShape(QFrame::NoFrame);
    // The rows take the keyboard, as a desktop list's items do; the table itself is no stop
    // of its own for Tab while it has rows, which would leave the arrows scrolling rather
    // than choosing a row (layoutRows).
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    setWidget(m_content);
    // The vertical bar moves 22 pixels per single step.
    verticalScrollBar()->setSingleStep(22);
}

VNTableView::~VNTableView() = default;

// Serves footers as well as headers. Empty text in plain style gives 0, and layoutRows then hides
// that caption.
double VNTableView::defaultHeaderHeight(const QString& text) const
{
    if (!text.isEmpty())
        return kTitledHeaderHeight;
    return m_style == Style::Grouped ? kGroupedGap : 0;
}

void VNTableView::endEditing()
{
    // A report may make the controller reload: walk a copy.
    std::vector<QPointer<VNTableViewCell>> cells;
    // QPointers let a cell deleted by an earlier report be skipped rather than touched.
    for (const auto& section : m_sections)
        for (VNTableViewCell* cell : section.rows)
            cells.emplace_back(cell);
    for (const QPointer<VNTableViewCell>& cell : cells)
        if (cell)
            cell->commitEditing();
}

void VNTableView::reloadData()
{
    // What a field holds is the user's: it reaches the property before the table reads it.
    endEditing();
    // The keyboard stays on the row it was on (hiding the rows would hand it on).
    QPointer<QWidget> focused = QApplication::focusWidget();
    VNIndexPath focusedRow;
    // Walks up from the focused widget to the first enclosing cell, stopping at the table, and
    // records its index path before the rows are taken down.
    for (QWidget* w = focused; w && !focusedRow.isValid() && w != this; w = w->parentWidget())
        if (auto* cell = qobject_cast<VNTableViewCell*>(w))
            focusedRow = indexPathForCell(cell);
    // The table holds the keyboard while its rows go: a row hidden with the keyboard would
    // hand it along the tab chain, row after row, each scrolled into view (and each field's
    // own focus handling run), leaving the table scrolled far from the row it comes back to.
    if (focused && isAncestorOf(focused))
        VNKeyboard::carry(this);
    // Old captions are deleted; every old row is hidden, deselected and pooled under its reuse
    // identifier for cellForRow to dequeue.
    for (auto& section : m_sections) {
        delete section.header;
        delete section.footer;
        for (auto* cell : section.rows) {
            cell->hide();
            cell->setRowSelected(false);
            m_pool.emplace(cell->reuseIdentifier(), cell);
        }
    }
    m_sections.clear();
    m_selected = {};
    if (!m_dataSource) {
        layoutRows();
        return;
    }
    // A negative count from the data source is read as zero, here and for rows.
    const int sections = std::max(0, m_dataSource->numberOfSections(this));
    m_sections.resize(size_t(sections));
    for (int s = 0; s < sections; ++s) {
        Section& section = m_sections[size_t(s)];
        const QString headerText = m_dataSource->titleForHeader(this, s);
        const QString footerText = m_dataSource->titleForFooter(this, s);
        // A negative delegate height, or no delegate at all, means the default height.
        double header = m_delegate ? m_delegate->heightForHeader(this, s) : -1;
        double footer = m_delegate ? m_delegate->heightForFooter(this, s) : -1;
        section.headerHeight = header >= 0 ? header : defaultHeaderHeight(headerText);
        section.footerHeight = footer >= 0 ? footer : defaultHeaderHeight(footerText);
        // Only a footer with text and a default height is later sized to its wrapped text by
        // layoutRows.
        section.footerFitsText = footer < 0 && !footerText.isEmpty();
        section.header = makeCaption(m_content, headerText, true);
        section.footer = makeCaption(m_content, footerText, false);
        const int rows = std::max(0, m_dataSource->numberOfRows(this, s));
        for (int r = 0; r < rows; ++r) {
            // The data source may hand back a dequeued cell; a null answer gets a blank cell so
            // that every row has a widget.
            VNTableViewCell* cell = m_dataSource->cellForRow(this, { s, r });
            if (!cell)
                cell = new VNTableViewCell;
            cell->setParent(m_content);
            double height = m_delegate ? m_delegate->heightForRow(this, { s, r }) : -1;
            section.rows.push_back(cell);
            section.heights.push_back(height >= 0 ? height : m_rowHeight);
        }
    }
    // Pooled cells that no row took again stay hidden until a later reload wants them.
    layoutRows();
    // The keyboard goes back to the same widget if it is still shown in the table; else to the
    // cell now at that index path if it takes keys; else to the first such row, and only when the
    // table itself was left holding focus.
    if (focusedRow.isValid()) {
        if (focused && focused->isVisible() && isAncestorOf(focused))
            VNKeyboard::carry(focused);
        else if (VNTableViewCell* row = cellForRow(focusedRow); takesKeys(row))
            VNKeyboard::carry(row);
        else if (VNTableViewCell* first = firstFocusableRow(); first && hasFocus())
            VNKeyboard::carry(first);
    }
    VNKeyboard::tableFilled(this);
    emit reloaded();
}

VNTableViewCell* VNTableView::dequeueReusableCell(const QString& identifier)
{
    // An empty identifier never matches. A dequeued cell leaves the pool, so it can be handed out
    // only once per reload.
    if (identifier.isEmpty())
        return nullptr;
    auto it = m_pool.find(identifier);
    if (it == m_pool.end())
        return nullptr;
    VNTableViewCell* cell = it->second;
    m_pool.erase(it);
    return cell;
}

void VNTableView::deleteRow(VNIndexPath indexPath)
{
    // An index path out of range does nothing, since cellForRow checks both indices.
    if (!cellForRow(indexPath))
        return;
    Section& section = m_sections[size_t(indexPath.section)];
    VNTableViewCell* cell = section.rows[size_t(indexPath.row)];
    // The keyboard on the row goes to the row that takes its place (else the one before), as
    // in a desktop list, rather than to the screen's first control.
    if (QWidget* focus = QApplication::focusWidget();
        focus && (focus == cell || cell->isAncestorOf(focus)) && !focusAdjacentRow(cell, true))
        focusAdjacentRow(cell, false);
    section.rows.erase(section.rows.begin() + indexPath.row);
    section.heights.erase(section.heights.begin() + indexPath.row);
    cell->hide();
    // The widget is deleted once control returns to the event loop rather than at once.
    cell->deleteLater();
    if (m_selected == indexPath)
        m_selected = {};
    layoutRows();
}

int VNTableView::numberOfRows(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return 0;
    return int(m_sections[size_t(section)].rows.size());
}

VNTableViewCell* VNTableView::cellForRow(VNIndexPath indexPath) const
{
    // numberOfRows gives 0 for a bad section, so any row index then fails this check.
    if (indexPath.row < 0 || indexPath.row >= numberOfRows(indexPath.section))
        return nullptr;
    return m_sections[size_t(indexPath.section)].rows[size_t(indexPath.row)];
}

VNTableViewCell* VNTableView::firstFocusableRow() const
{
    for (const Section& section : m_sections)
        for (VNTableViewCell* row : section.rows)
            if (takesKeys(row))
                return row;
    return nullptr;
}

bool VNTableView::focusAdjacentRow(const VNTableViewCell* cell, bool down)
{
    std::vector<VNTableViewCell*> rows;
    for (const Section& section : m_sections)
        rows.insert(rows.end(), section.rows.begin(), section.rows.end());
    // The rows of all sections are flattened, so the neighbour may sit in another section.
    const auto at = std::find(rows.begin(), rows.end(), cell);
    if (at == rows.end())
        return false;
    VNTableViewCell* next = nullptr;
    if (down) {
        const auto found = std::find_if(at + 1, rows.end(), takesKeys);
        next = found == rows.end() ? nullptr : *found;
    } else {
        // The reverse iterator made from at points at the row just before it, so the search runs
        // upward from there.
        const auto found = std::find_if(std::make_reverse_iterator(at), rows.rend(), takesKeys);
        next = found == rows.rend() ? nullptr : *found;
    }
    if (!next)
        return false;
    next->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Zero margins scroll only as far as needed to show the row.
    ensureWidgetVisible(next, 0, 0);
    return true;
}

VNIndexPath VNTableView::indexPathForCell(const VNTableViewCell* cell) const
{
    for (size_t s = 0; s < m_sections.size(); ++s) {
        const auto& rows = m_sections[s].rows;
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r] == cell)
                return { int(s), int(r) };
    }
    // A cell that is not a row gives a default-constructed path.
    return {};
}

QRect VNTableView::rectForSection(int section) const
{
    const QRect header = rectForHeader(section);
    const QRect footer = rectForFooter(section);
    // QRect's bottomRight is inclusive. Header at y 0, height 32, and a zero-height footer at y
    // 120: its bottom is 119, so the section runs 0..119 and is 120 high.
    return header.isNull() && footer.isNull() ? QRect() : QRect(header.topLeft(), footer.bottomRight());
}

QRect VNTableView::rectForHeader(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    double y = 0;
    // Each call is linear in the sections and rows before it; every rectangle is rounded on its
    // own.
    for (int s = 0; s < section; ++s) {
        const Section& before = m_sections[size_t(s)];
        y += before.headerHeight + before.footerHeight;
        for (double h : before.heights)
            y += h;
    }
    return QRect(
        0, int(std::lround(y)), m_content->width(), int(std::lround(m_sections[size_t(section)].headerHeight)));
}

QRect VNTableView::rectForRow(VNIndexPath indexPath) const
{
    if (!cellForRow(indexPath))
        return {};
    const Section& section = m_sections[size_t(indexPath.section)];
    double y = rectForHeader(indexPath.section).y() + section.headerHeight;
    for (int r = 0; r < indexPath.row; ++r)
        y += section.heights[size_t(r)];
    return QRect(0, int(std::lround(y)), m_content->width(), int(std::lround(section.heights[size_t(indexPath.row)])));
}

QRect VNTableView::rectForFooter(int section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    const Section& s = m_sections[size_t(section)];
    double y = rectForHeader(section).y() + s.headerHeight;
    for (double h : s.heights)
        y += h;
    // A zero-height footer still marks where the section ends.
    QRect footer(0, int(std::lround(y)), m_content->width(), int(std::lround(s.footerHeight)));
    return footer;
}

int VNTableView::contentHeight() const
{
    if (m_sections.empty())
        return 0;
    // The content height is the bottom edge of the last footer.
    const QRect last = rectForFooter(numberOfSections() - 1);
    return last.y() + last.height();
}

int VNTableView::fittedPopoverHeight() const
{
    int sum = 0;
    for (int s = 0; s < numberOfSections(); ++s)
        sum += rectForSection(s).height() + rectForHeader(s).height() + rectForFooter(s).height();
    return sum;
}

void VNTableView::layoutRows()
{
    // The horizontal bar is always off, so rows and captions are exactly as wide as the viewport.
    const int width = viewport()->width();
    for (Section& section : m_sections)
        if (section.footerFitsText) {
            const QMargins margins = section.footer->contentsMargins();
            const int text = section.footer->heightForWidth(std::max(1, width - margins.left() - margins.right()));
            // Example: wrapped text 40 high gives max(32, 48) = 48 for a titled footer.
            section.footerHeight = std::max(defaultHeaderHeight(section.footer->text()), double(text + kFooterPadding));
        }
    // The content widget is kept at least 1 pixel high, even with no sections.
    m_content->resize(width, std::max(contentHeight(), 1));
    for (int s = 0; s < numberOfSections(); ++s) {
        Section& section = m_sections[size_t(s)];
        section.header->setGeometry(rectForHeader(s));
        // Zero-height captions are hidden so they take no space or input.
        section.header->setVisible(section.headerHeight > 0);
        section.footer->setGeometry(rectForFooter(s));
        section.footer->setVisible(section.footerHeight > 0);
        for (int r = 0; r < int(section.rows.size()); ++r) {
            VNTableViewCell* cell = section.rows[size_t(r)];
            cell->setGeometry(rectForRow({ s, r }));
            cell->show();
        }
    }
    // Keep the tab order the order of the rows.
    QWidget* previous = nullptr;
    bool rowsTakeKeys = false;
    for (auto& section : m_sections)
        for (auto* cell : section.rows) {
            if (previous)
                QWidget::setTabOrder(previous, cell);
            previous = cell;
            // isEnabledTo(this) asks whether the row is enabled as far as the table goes, whatever
            // the table's own ancestors are.
            rowsTakeKeys = rowsTakeKeys || (cell->isEnabledTo(this) && (cell->focusPolicy() & Qt::TabFocus));
        }
    // A list without a row to take the keyboard takes it itself, under its name, and says
    // why it is empty (loading, a failure) as its footer does; its rows take it once they come.
    setFocusPolicy(rowsTakeKeys ? Qt::NoFocus : Qt::StrongFocus);
    // Only a table that takes the keyboard itself is described, with the first non-empty footer
    // text; otherwise the description is cleared.
    QString why;
    if (!rowsTakeKeys)
        for (const Section& section : m_sections)
            if (why.isEmpty() && section.footer && !section.footer->text().isEmpty())
                why = section.footer->text();
    setAccessibleDescription(why);
}

void VNTableView::paintEvent(QPaintEvent* event)
{
    QScrollArea::paintEvent(event);
    // Where the keyboard is shows: a list holding it itself draws it round its rows' place.
    if (!hasFocus())
        return;
    QPainter painter(viewport());
    QStyleOptionFocusRect option;
    option.initFrom(this);
    // Inset from the viewport's edges so the style's focus frame is drawn inside it.
    option.rect = viewport()->rect().adjusted(1, 1, -2, -2);
    QWidget::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void VNTableView::focusInEvent(QFocusEvent* event)
{
    QScrollArea::focusInEvent(event);
    // paintEvent draws the focus frame only while focused, so the viewport repaints on each focus
    // change; focusOutEvent does the same.
    viewport()->update();
}

void VNTableView::focusOutEvent(QFocusEvent* event)
{
    QScrollArea::focusOutEvent(event);
    viewport()->update();
}

void VNTableView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // Row widths and wrapped footer heights depend on the viewport's width.
    layoutRows();
}

void VNTableView::selectRow(VNIndexPath indexPath)
{
    VNTableViewCell* cell = cellForRow(indexPath);
    if (!cell)
        return;
    // The previous selection is unmarked first, so only one row is shown selected; the delegate
    // hears after the row is marked and scrolled into view.
    if (VNTableViewCell* old = cellForRow(m_selected))
        old->setRowSelected(false);
    m_selected = indexPath;
    cell->setRowSelected(true);
    ensureWidgetVisible(cell, 0, 0);
    if (m_delegate)
        m_delegate->didSelectRow(this, indexPath);
}

void VNTableView::deselectRow(VNIndexPath indexPath)
{
    if (VNTableViewCell* cell = cellForRow(indexPath))
        cell->setRowSelected(false);
    // Clears the stored selection only when it is this row; the delegate is not told.
    if (m_selected == indexPath)
        m_selected = {};
}

QString VNTableViewDataSource::titleForDeleteConfirmationButton(VNTableView*, VNIndexPath)
{
    return QObject::tr("Delete");
}

namespace {

QString rowName(const VNTableViewCell* cell)
{
    // A row's name is its accessible name, else its label's text.
    return cell->accessibleName().isEmpty() ? cell->textLabel()->text() : cell->accessibleName();
}

} // namespace

void VNTableView::requestDelete(VNIndexPath indexPath)
{
    VNTableViewCell* cell = cellForRow(indexPath);
    if (!m_dataSource || !cell || !m_dataSource->canEditRow(this, indexPath))
        return;
    const QString name = rowName(cell);
    const QString confirm = m_dataSource->titleForDeleteConfirmationButton(this, indexPath);
    QString message = m_dataSource->messageForDeleteConfirmation(this, indexPath);
    // The data source's message wins; otherwise the prompt names the row when it has a name.
    if (message.isEmpty())
        message = name.isEmpty() ? tr("Delete this row?") : tr("Delete \u201c%1\u201d?").arg(name);
    auto* alert = new VNBlockAlertView(confirm, message, nullptr, tr("Cancel"), { confirm });
    alert->setObjectName("deleteRowAlert");
    alert->setDestructiveButtonIndex(alert->firstOtherButtonIndex());
    // Guarded pointers, because the table or the cell may be gone by the time the alert is
    // answered.
    QPointer<VNTableView> self(this);
    QPointer<VNTableViewCell> asked(cell);
    alert->show([self, asked, name, indexPath, confirmed = alert->firstOtherButtonIndex()](int index) {
        if (index != confirmed || !self || !self->m_dataSource)
            return;
        // The rows may have changed while the user was asked: only the row asked about goes.
        VNTableViewCell* now = self->cellForRow(indexPath);
        if (!asked || now != asked || rowName(now) != name || !self->m_dataSource->canEditRow(self, indexPath))
            return;
        // The data source commits the delete; the table does not remove the row here.
        self->m_dataSource->commitDelete(self, indexPath);
    });
}

VNTableView* VNTableView::tableOf(const QWidget* w)
{
    // The search starts at the parent, so a table passed in finds the table enclosing it rather
    // than itself.
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* table = qobject_cast<VNTableView*>(p))
            return table;
    return nullptr;
}
