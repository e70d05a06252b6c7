#pragma once

#include "VNTableView.h"
#include "VNViewController.h"

#include "Value.h"

// A table screen built from a scheme: a property list in resources/ named after the
// screen, listing sections of rows. Each row is bound to a key path of the controller
// (which registers its properties and actions by name): the cell shows the value and a
// control cell writes the user's change back. Sections without fixed rows are filled by
// the subclass through the dynamic-section hooks. Main thread only.
class VNTableViewController : public VNViewController, public VNTableViewDataSource, public VNTableViewDelegate {
    Q_OBJECT
public:
    // Reads resources/<schemeName>.plist; a missing or malformed scheme gives an empty table.
    VNTableViewController(const QString& schemeName, VNTableView::Style style, QObject* parent = nullptr);
    // A scheme given as a value (an array of section dictionaries).
    VNTableViewController(Value scheme, VNTableView::Style style, QObject* parent = nullptr);
    ~VNTableViewController() override;

    virtual VNTableView* tableView();

    // The n-th visible section's dictionary; null when fewer are visible.
    Value sectionAtIndex(int index) const;
    // The static row dictionary behind a table index path; null for dynamic rows.
    Value informationForCellAtIndexPath(VNIndexPath indexPath) const;
    // The row dictionary behind a cell shown in the table; null for any other cell.
    Value informationForCell(const VNTableViewCell* cell);

    // The row whose action runs (or ran last); cleared when the view is shown.
    VNIndexPath selectedIndexPath() const { return m_selectedIndexPath; }
    void setSelectedIndexPath(VNIndexPath indexPath) { m_selectedIndexPath = indexPath; }

    // Hooks for dynamic sections; name is the section's "Name".
    virtual void willDisplayCell(VNTableView*, VNTableViewCell*, int row, const Value& name);
    virtual void cellDidChangeValue(VNTableView*, int row, const Value& name, const QVariant& value);
    // True when the subclass removed the item from its data.
    virtual bool shouldDeleteCell(VNTableView*, int row, const Value& name);
    virtual void didSelectCell(VNTableView*, int row, const Value& name);
    virtual int numberOfItemsInSection(VNTableView*, const Value& name);

    // Table data source and delegate.
    int numberOfSections(VNTableView*) override;
    int numberOfRows(VNTableView*, int section) override;
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    QString titleForHeader(VNTableView*, int section) override;
    QString titleForFooter(VNTableView*, int section) override;
    bool canEditRow(VNTableView*, VNIndexPath indexPath) override;
    void commitDelete(VNTableView* table, VNIndexPath indexPath) override;
    double heightForRow(VNTableView*, VNIndexPath indexPath) override;
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;
    void didChangeRowValue(VNTableView* table, VNIndexPath indexPath) override;

    void viewWillAppear(bool animated) override;
    // What a field holds reaches its property before the screen goes.
    void viewWillDisappear(bool animated) override;

protected:
    QWidget* loadView() override;

private:
    static bool isDynamic(const Value& section) { return !section.contains("Items"); }
    int rowCount(const Value& section) const;

    Value m_settings;
    VNTableView::Style m_style;
    VNIndexPath m_selectedIndexPath;
};
