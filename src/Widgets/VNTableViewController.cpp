/*
 * Drives a table from a scheme, which is an array of section dictionaries. A section is shown
 * unless its visibilityKeyPath reads false. Each data-source and delegate call first maps the
 * table's section index to a scheme section through sectionAtIndex. It then reads a static row
 * under "Items", or, for a section without "Items", hands the row index and the section's "Name"
 * to the subclass hooks. Static rows read and write the controller's own properties through their
 * valueKeyPath. loadView makes this controller the table's data source and delegate, and each
 * appearance reloads it.
 */
#include "VNTableViewController.h"

#include "KZMenuButtonCell.h"
#include "Localization.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNTableViewCell.h"

#include <QLabel>

namespace {

QString text(const Value& v) { return QString::fromStdString(v.stringValue()); }

// Identifiers count visible sections, so after a section is shown or hidden a pooled
// cell may be another row's, of another class: such a cell is dropped, not reused.
VNTableViewCell* dequeueOfClass(VNTableView* table, const QString& identifier, const QString& cellClass)
{
    VNTableViewCell* cell = table->dequeueReusableCell(identifier);
    // Rows the scheme calls "UITableViewCell" are built as plain VNTableViewCell, so that is the
    // class name a pooled cell of such a row reports.
    const QString wanted = cellClass == "UITableViewCell" ? QString("VNTableViewCell") : cellClass;
    if (cell && QString(cell->metaObject()->className()) != wanted) {
        // A pooled cell of the wrong class is dropped and the caller builds a fresh one of the
        // wanted class.
        cell->deleteLater();
        return nullptr;
    }
    return cell;
}

QString localizedText(const Value& v)
{
    const std::string key = v.stringValue();
    // An absent or empty key gives an empty string instead of a lookup of the empty key, so a
    // section without "Title" or "Info" has no header or footer text.
    return key.empty() ? QString() : QString::fromStdString(localized(key));
}

Value readScheme(const QString& name)
{
    const auto path = Sandbox::resource(name.toStdString() + ".plist");
    std::optional<Value> scheme = Value::readPropertyListFile(path);
    // A missing or unreadable file gives a null Value, which the other constructor keeps as an
    // empty scheme with no sections.
    return scheme ? *scheme : Value();
}

} // namespace

VNTableViewController::VNTableViewController(const QString& schemeName, VNTableView::Style style, QObject* parent)
    : VNTableViewController(readScheme(schemeName), style, parent)
{
}

VNTableViewController::VNTableViewController(Value scheme, VNTableView::Style style, QObject* parent)
    : VNViewController(parent)
    , m_settings(scheme.isArray() ? std::move(scheme) : Value())
    , m_style(style)
{
    // Called before the table asks for any cell, since cellForRow builds cells from the class
    // names the scheme gives.
    VNTableViewCell::registerCellClasses();
}

VNTableViewController::~VNTableViewController() = default;

QWidget* VNTableViewController::loadView()
{
    auto* table = new VNTableView(m_style);
    table->setDataSource(this);
    table->setDelegate(this);
    return table;
}

// view() builds the table on first call. The cast gives null if a subclass's loadView returns
// something other than a VNTableView.
VNTableView* VNTableViewController::tableView() { return qobject_cast<VNTableView*>(view()); }

Value VNTableViewController::sectionAtIndex(int index) const
{
    const Value::Array* sections = m_settings.asArray();
    if (!sections || index < 0)
        return {};
    // Counts only sections whose visibility key path reads true. For sections A, B (hidden) and C,
    // index 1 gives C.
    int visible = 0;
    for (const Value& section : *sections) {
        // A section without visibilityKeyPath always counts as visible.
        if (section.contains("visibilityKeyPath") && !valueForKeyPath(text(section["visibilityKeyPath"])).toBool())
            continue;
        if (visible++ == index)
            return section;
    }
    return {};
}

int VNTableViewController::rowCount(const Value& section) const
{
    if (!isDynamic(section))
        return int(section["Items"].asArray() ? section["Items"].asArray()->size() : 0);
    // A dynamic section's row count is the property at its valueKeyPath, with a negative value
    // clamped to 0.
    return std::max(0, valueForKeyPath(text(section["valueKeyPath"])).toInt());
}

Value VNTableViewController::informationForCellAtIndexPath(VNIndexPath indexPath) const
{
    // A dynamic section has no "Items", so this gives null for its rows. A negative row is read as
    // row 0.
    return sectionAtIndex(indexPath.section)["Items"][size_t(std::max(indexPath.row, 0))];
}

Value VNTableViewController::informationForCell(const VNTableViewCell* cell)
{
    const VNIndexPath indexPath = tableView()->indexPathForCell(cell);
    return indexPath.isValid() ? informationForCellAtIndexPath(indexPath) : Value();
}

int VNTableViewController::numberOfSections(VNTableView*)
{
    const Value::Array* sections = m_settings.asArray();
    int visible = 0;
    // Counts by probing sectionAtIndex until it returns null, so one call walks the scheme once
    // per visible section plus one.
    if (sections)
        while (!sectionAtIndex(visible).isNull())
            ++visible;
    return visible;
}

int VNTableViewController::numberOfRows(VNTableView*, int section) { return rowCount(sectionAtIndex(section)); }

VNTableViewCell* VNTableViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    const Value section = sectionAtIndex(indexPath.section);
    if (isDynamic(section)) {
        // Every row of a dynamic section shares one identifier per section, for example
        // "DynamicCell1". Static rows get one per row, for example "Cell1.2".
        const QString identifier = QString("DynamicCell%1").arg(indexPath.section);
        VNTableViewCell* cell = dequeueOfClass(table, identifier, text(section["CellClass"]));
        if (!cell) {
            cell = VNTableViewCell::createNamed(text(section["CellClass"]));
            if (!cell)
                cell = VNTableViewCell::create();
            cell->setReuseIdentifier(identifier);
        }
        // The subclass fills the dynamic cell for this row through the hook, named by the
        // section's "Name".
        willDisplayCell(table, cell, indexPath.row, section["Name"]);
        return cell;
    }

    const Value& row = section["Items"][size_t(indexPath.row)];
    const QString identifier = QString("Cell%1.%2").arg(indexPath.section).arg(indexPath.row);
    const QString cellClass = text(row["CellClass"]);
    const QString valueKey = text(row["valueKeyPath"]);
    VNTableViewCell* cell = dequeueOfClass(table, identifier, cellClass);
    if (cellClass == "KZMenuButtonCell") {
        if (!cell) {
            cell = VNTableViewCell::createNamed(cellClass);
            cell->setReuseIdentifier(identifier);
        }
        auto* menu = qobject_cast<KZMenuButtonCell*>(cell);
        if (menu) {
            menu->button()->setTitle(text(row["Title"]), VNControl::Normal);
            // The style is read only when the row names a key path the controller has as a
            // property.
            const QVariant style = row.contains("valueKeyPath") && hasProperty(valueKey) ? value(valueKey) : QVariant();
            // With no bound style, the style falls back to 5.
            menu->setButtonStyle(style.isValid() ? style.toInt() : 5);
        }
    } else if (cellClass == "UITableViewCell") {
        if (!cell) {
            cell = new VNTableViewCell(VNTableViewCell::CellStyle::Value1, identifier);
            // The disclosure indicator is set only on a new cell; a reused one keeps what it was
            // built with.
            if (row.contains("action"))
                cell->setAccessoryType(VNTableViewCell::Accessory::DisclosureIndicator);
        }
        // With a "Title", the title takes the main label (set below) and the value goes to the
        // detail label. Without one, the value fills the main label.
        QLabel* valueLabel = row.contains("Title") ? cell->detailTextLabel() : cell->textLabel();
        valueLabel->setText(row.contains("valueKeyPath") ? valueForKeyPath(valueKey).toString() : QString());
    } else {
        if (!cell) {
            cell = VNTableViewCell::createNamed(cellClass);
            if (!cell)
                cell = VNTableViewCell::create();
            cell->setReuseIdentifier(identifier);
        }
        // A key naming no property is a scheme error: logged by the lookup, value left unset.
        if (row.contains("valueKeyPath")) {
            const QVariant v = value(valueKey);
            if (v.isValid())
                cell->setValue(v);
        }
    }
    if (row.contains("Title"))
        cell->setTitleText(localizedText(row["Title"]));
    // Set on every pass, and cleared when the row has none, because a pooled cell may still carry
    // another row's image.
    cell->setImage(row.contains("Image") ? VNImage::named(text(row["Image"])) : VNImage());
    cell->layoutSubviews();
    return cell;
}

QString VNTableViewController::titleForHeader(VNTableView*, int section)
{
    return localizedText(sectionAtIndex(section)["Title"]);
}

QString VNTableViewController::titleForFooter(VNTableView*, int section)
{
    return localizedText(sectionAtIndex(section)["Info"]);
}

bool VNTableViewController::canEditRow(VNTableView*, VNIndexPath indexPath)
{
    const Value section = sectionAtIndex(indexPath.section);
    // Only rows of dynamic sections can be edited or deleted.
    return !section.isNull() && isDynamic(section);
}

void VNTableViewController::commitDelete(VNTableView* table, VNIndexPath indexPath)
{
    const Value section = sectionAtIndex(indexPath.section);
    // The subclass decides and removes the item from its own data. The default hook refuses, so
    // nothing is deleted.
    if (!shouldDeleteCell(table, indexPath.row, section["Name"]))
        return;
    // The count is read after the hook. When the section is left empty, the whole table reloads
    // instead of one row being deleted.
    if (rowCount(section) < 1)
        table->reloadData();
    else
        table->deleteRow(indexPath);
}

double VNTableViewController::heightForRow(VNTableView*, VNIndexPath indexPath)
{
    const Value section = sectionAtIndex(indexPath.section);
    if (isDynamic(section))
        return VNTableView::kDefaultRowHeight;
    const Value& height = section["Items"][size_t(indexPath.row)]["Height"];
    // A row without a numeric "Height" gets the table's default height.
    return height.isNumber() ? height.doubleValue() : VNTableView::kDefaultRowHeight;
}

void VNTableViewController::didSelectRow(VNTableView* table, VNIndexPath indexPath)
{
    const Value section = sectionAtIndex(indexPath.section);
    if (isDynamic(section)) {
        didSelectCell(table, indexPath.row, section["Name"]);
        return;
    }
    const Value& row = section["Items"][size_t(indexPath.row)];
    const QString action = text(row["action"]);
    // The action runs only if the controller registered it by that name; otherwise selection falls
    // through to the checkmark case.
    if (!action.isEmpty() && hasAction(action)) {
        // Recorded before the action runs, so the action can read which row started it.
        m_selectedIndexPath = indexPath;
        performAction(action, table->cellForRow(indexPath));
        return;
    }
    if (text(row["CellClass"]) == "VNCheckmarkCell") {
        const QString keyPath = text(row["valueKeyPath"]);
        // A checkmark row flips the boolean property at its key path.
        setValueForKeyPath(keyPath, !valueForKeyPath(keyPath).toBool());
        // Show the property's state at once rather than at the next reload.
        if (VNTableViewCell* cell = table->cellForRow(indexPath)) {
            const QVariant now = valueForKeyPath(keyPath);
            if (now.isValid())
                cell->setValue(now);
        }
    }
}

void VNTableViewController::didChangeRowValue(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = table->cellForRow(indexPath);
    if (!cell)
        return;
    const Value section = sectionAtIndex(indexPath.section);
    if (isDynamic(section)) {
        cellDidChangeValue(table, indexPath.row, section["Name"], cell->value());
        return;
    }
    const QString keyPath = text(section["Items"][size_t(indexPath.row)]["valueKeyPath"]);
    setValueForKeyPath(keyPath, cell->value());
    // Read back after the write, so the cell shows what the property holds, which may differ from
    // what the cell sent.
    const QVariant now = valueForKeyPath(keyPath);
    if (now.isValid())
        cell->setValue(now);
}

void VNTableViewController::viewWillAppear(bool animated)
{
    VNViewController::viewWillAppear(animated);
    // Reloaded on each appearance, so section visibility and bound values reflect the current
    // properties.
    tableView()->reloadData();
    m_selectedIndexPath = {};
}

void VNTableViewController::viewWillDisappear(bool animated)
{
    // Checked so that ending editing does not build a view that was never shown.
    if (isViewLoaded())
        tableView()->endEditing();
    VNViewController::viewWillDisappear(animated);
}

void VNTableViewController::willDisplayCell(VNTableView*, VNTableViewCell*, int, const Value&) { }

void VNTableViewController::cellDidChangeValue(VNTableView*, int, const Value&, const QVariant&) { }

// The default false makes commitDelete return without touching the table.
bool VNTableViewController::shouldDeleteCell(VNTableView*, int, const Value&) { return false; }

void VNTableViewController::didSelectCell(VNTableView*, int, const Value&) { }

int VNTableViewController::numberOfItemsInSection(VNTableView*, const Value&) { return 0; }
