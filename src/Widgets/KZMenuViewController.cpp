/*
 * Feeds a grouped table from a flat list of titles in which separators split sections.
 * sectionStarts turns the list into section offsets, and every data-source call derives rows and
 * entry indexes from it afresh, so buttons added later show on the next reloadData. Selection maps
 * the row back to its list index for the delegate.
 */
#include "KZMenuViewController.h"

#include "KZMenuButtonCell.h"

KZMenuViewController::KZMenuViewController(QObject* parent)
    : VNViewController(parent)
{
    VNTableViewCell::registerCellClasses();
}

size_t KZMenuViewController::addButtonWithTitle(const QString& title)
{
    m_entries.emplace_back(title);
    return m_entries.size() - 1;
}

void KZMenuViewController::addSeparator() { m_entries.emplace_back(std::nullopt); }

QString KZMenuViewController::buttonTitleAtIndex(size_t index) const
{
    return index < m_entries.size() ? m_entries[index].value_or(QString()) : QString();
}

std::vector<size_t> KZMenuViewController::sectionStarts() const
{
    // Example: A, B, separator, C gives starts 0 and 3; a separator at the end gives a final empty
    // section.
    std::vector<size_t> starts { 0 };
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (!m_entries[i])
            starts.push_back(i + 1);
    return starts;
}

size_t KZMenuViewController::buttonIndexAt(VNIndexPath indexPath) const
{
    return sectionStarts()[size_t(indexPath.section)] + size_t(indexPath.row);
}

QWidget* KZMenuViewController::loadView()
{
    auto* table = new VNTableView(VNTableView::Style::Grouped);
    table->setDataSource(this);
    table->setDelegate(this);
    return table;
}

void KZMenuViewController::viewDidLoad() { tableView()->reloadData(); }

int KZMenuViewController::numberOfSections(VNTableView*) { return int(sectionStarts().size()); }

int KZMenuViewController::numberOfRows(VNTableView*, int section)
{
    const std::vector<size_t> starts = sectionStarts();
    const size_t start = starts[size_t(section)];
    // A section ends just before the next separator; in the example section 0 holds entries 0 and
    // 1, and section 1 runs to the list's end.
    const size_t end = size_t(section) + 1 < starts.size() ? starts[size_t(section) + 1] - 1 : m_entries.size();
    return int(end - start);
}

VNTableViewCell* KZMenuViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    auto* cell = qobject_cast<KZMenuButtonCell*>(table->dequeueReusableCell("KZMenuButtonCell"));
    if (!cell) {
        cell = qobject_cast<KZMenuButtonCell*>(VNTableViewCell::createNamed("KZMenuButtonCell"));
        cell->setReuseIdentifier("KZMenuButtonCell");
    }
    const long index = long(buttonIndexAt(indexPath));
    const bool special = index == m_cancel || index == m_destructive;
    // The style is set before the title colour, because the destructive style rewrites the normal
    // colour and a reused cell must not keep it.
    cell->setButtonStyle(index == m_cancel ? 6 : index == m_destructive ? 2 : 5);
    cell->button()->setTitle(buttonTitleAtIndex(size_t(index)), VNControl::Normal);
    cell->button()->setTitleColor(
        special ? QColor(Qt::white) : cell->palette().color(QPalette::ButtonText), VNControl::Normal);
    return cell;
}

double KZMenuViewController::heightForFooter(VNTableView*, int section)
{
    // A 3-point gap follows every section but the last.
    return section + 1 < numberOfSections(nullptr) ? 3 : 0;
}

void KZMenuViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    if (m_delegate)
        m_delegate->menuViewControllerDidSelectButtonAtIndex(this, buttonIndexAt(indexPath));
}
