#pragma once

#include <QScrollArea>
#include <QString>

#include <map>
#include <vector>

class QLabel;
class VNTableView;
class VNTableViewCell;

// A row's place: section and row, both counted from 0; (-1, -1) is no place.
struct VNIndexPath {
    int section = -1;
    int row = -1;
    bool isValid() const { return section >= 0 && row >= 0; }
    bool operator==(const VNIndexPath&) const = default;
};

// What the table shows. Main thread only.
class VNTableViewDataSource {
public:
    virtual ~VNTableViewDataSource() = default;
    virtual int numberOfSections(VNTableView*) { return 1; }
    virtual int numberOfRows(VNTableView* table, int section) = 0;
    // A cell the table then owns: dequeued from the table or new.
    virtual VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) = 0;
    virtual QString titleForHeader(VNTableView*, int) { return {}; }
    virtual QString titleForFooter(VNTableView*, int) { return {}; }
    // Rows that can be edited are deleted by the context menu's "Delete" or the Delete key,
    // once the user confirmed it.
    virtual bool canEditRow(VNTableView*, VNIndexPath) { return false; }
    // The confirming button of that question, saying what goes ("Delete Session"), and
    // the question itself (empty: asks whether to delete the row by its name).
    virtual QString titleForDeleteConfirmationButton(VNTableView*, VNIndexPath);
    virtual QString messageForDeleteConfirmation(VNTableView*, VNIndexPath) { return {}; }
    // The user confirmed deleting the row; the data source removes its item and calls deleteRow.
    virtual void commitDelete(VNTableView*, VNIndexPath) { }
};

// What the table tells and asks about rows. Main thread only.
class VNTableViewDelegate {
public:
    virtual ~VNTableViewDelegate() = default;
    // Negative: the table's rowHeight.
    virtual double heightForRow(VNTableView*, VNIndexPath) { return -1; }
    // Negative: the look's default (a header or footer with text is taller).
    virtual double heightForHeader(VNTableView*, int) { return -1; }
    virtual double heightForFooter(VNTableView*, int) { return -1; }
    virtual void didSelectRow(VNTableView*, VNIndexPath) { }
    // A control cell changed its value.
    virtual void didChangeRowValue(VNTableView*, VNIndexPath) { }
};

// A scrolling stack of sections, each a header, rows of live cell widgets and a
// footer. Cells are laid out at fixed heights, so the section rectangles are known
// without drawing. Main thread only.
class VNTableView : public QScrollArea {
    Q_OBJECT
public:
    enum class Style { Plain = 0, Grouped = 1 };
    static constexpr double kDefaultRowHeight = 44;

    explicit VNTableView(Style style = Style::Plain, QWidget* parent = nullptr);
    ~VNTableView() override;

    Style style() const { return m_style; }
    void setDataSource(VNTableViewDataSource* dataSource) { m_dataSource = dataSource; }
    void setDelegate(VNTableViewDelegate* delegate) { m_delegate = delegate; }
    VNTableViewDataSource* dataSource() const { return m_dataSource; }
    VNTableViewDelegate* delegate() const { return m_delegate; }

    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height) { m_rowHeight = height; }

    // Asks the data source for everything again, after the cells reported what their
    // controls hold (endEditing); the cells shown go back to the pool.
    void reloadData();
    // Every row reports an edit its control holds and has not reported yet.
    void endEditing();
    // A cell left by a reload under this identifier, or null.
    VNTableViewCell* dequeueReusableCell(const QString& identifier);
    // Removes one row after the data source dropped its item.
    void deleteRow(VNIndexPath indexPath);

    int numberOfSections() const { return int(m_sections.size()); }
    int numberOfRows(int section) const;
    VNTableViewCell* cellForRow(VNIndexPath indexPath) const;
    VNIndexPath indexPathForCell(const VNTableViewCell* cell) const;

    // In the table's content coordinates (the scrolled widget's).
    QRect rectForSection(int section) const;
    QRect rectForHeader(int section) const;
    QRect rectForFooter(int section) const;
    QRect rectForRow(VNIndexPath indexPath) const;
    int contentHeight() const;
    // What a popover fitted to its table measures: every section's rectangle plus its
    // header and footer rectangles once more, as the platform's sum came out.
    int fittedPopoverHeight() const;

    VNIndexPath selectedIndexPath() const { return m_selected; }
    // Marks the row and tells the delegate, as a click on it does.
    void selectRow(VNIndexPath indexPath);
    void deselectRow(VNIndexPath indexPath);
    // Asks the user, then the data source, to delete the row when it can be edited. The
    // question's Cancel (and Escape) keeps the row; nothing goes by one key alone.
    void requestDelete(VNIndexPath indexPath);

    // The nearest table holding w, or null.
    static VNTableView* tableOf(const QWidget* w);
    // Gives the keyboard to the row before (or after) `cell` that takes it, across sections,
    // and scrolls it into view; false when there is none.
    bool focusAdjacentRow(const VNTableViewCell* cell, bool down);
    // The first row, in the table's order, that takes the keyboard; null when none does.
    VNTableViewCell* firstFocusableRow() const;

signals:
    // The rows were asked for again (reloadData), laid out and shown.
    void reloaded();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Section {
        QLabel* header = nullptr;
        QLabel* footer = nullptr;
        std::vector<VNTableViewCell*> rows;
        std::vector<double> heights;
        double headerHeight = 0;
        double footerHeight = 0;
        bool footerFitsText = false; // its height follows its wrapped text
    };
    void layoutRows();
    double defaultHeaderHeight(const QString& text) const;

    Style m_style;
    double m_rowHeight = kDefaultRowHeight;
    VNTableViewDataSource* m_dataSource = nullptr;
    VNTableViewDelegate* m_delegate = nullptr;
    QWidget* m_content = nullptr;
    std::vector<Section> m_sections;
    std::multimap<QString, VNTableViewCell*> m_pool;
    VNIndexPath m_selected;
};
