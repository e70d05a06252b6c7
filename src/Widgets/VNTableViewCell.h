#pragma once

#include "VNImage.h"

#include <QPalette>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>

class QLabel;

// A table row: image, text and detail labels and an accessory (none, disclosure,
// checkmark, or a widget of its own), with a value the table binds to a property.
// Control cells report a change of their control through valueDidChange. Main thread only.
class VNTableViewCell : public QWidget {
    Q_OBJECT
public:
    enum class CellStyle { Default = 0, Value1 = 1 };
    enum class Accessory { None = 0, DisclosureIndicator = 1, Checkmark = 3 };
    enum class SelectionStyle { None = 0, Blue = 1 };

    explicit VNTableViewCell(
        CellStyle style = CellStyle::Value1, const QString& reuseIdentifier = {}, QWidget* parent = nullptr);

    // The class's own factory: a new Value1 cell without reuse identifier.
    static VNTableViewCell* create();
    // Registers the factories of every cell class under its class name, so tables can
    // make cells named by a scheme. Safe to call more than once.
    static void registerCellClasses();
    // A new cell of the named class, or null (logged) when none is registered.
    static VNTableViewCell* createNamed(const QString& className);

    // By default the text label's text.
    virtual QVariant value() const;
    virtual void setValue(const QVariant& value);

    // Reports what the cell's control holds and has not reported yet (text typed into a
    // field without Return). Tables call it before they read their values again and when
    // their screen goes; a field calls it when it loses the keyboard.
    virtual void commitEditing() { }

    // Where a row title goes: the text label here; control cells redirect or drop it. The
    // row's control (the focus proxy, else the accessory view) takes it as its accessible
    // name either way, so a screen reader says what a field or switch sets.
    virtual void setTitleText(const QString& title);

    QString reuseIdentifier() const { return m_reuseIdentifier; }
    void setReuseIdentifier(const QString& identifier) { m_reuseIdentifier = identifier; }

    // A stored flag the cells may show; distinct from the widget's own enabling.
    bool isCellEnabled() const { return m_cellEnabled; }
    virtual void setCellEnabled(bool enabled) { m_cellEnabled = enabled; }

    CellStyle cellStyle() const { return m_style; }
    QLabel* textLabel() const { return m_textLabel; }
    QLabel* detailTextLabel() const { return m_detailLabel; }
    void setImage(const VNImage& image);
    VNImage image() const { return m_image; }

    Accessory accessoryType() const { return m_accessory; }
    void setAccessoryType(Accessory accessory);
    QWidget* accessoryView() const { return m_accessoryView; }
    // The cell takes the widget; it replaces the accessory type while set.
    void setAccessoryView(QWidget* view);

    SelectionStyle selectionStyle() const { return m_selectionStyle; }
    void setSelectionStyle(SelectionStyle style) { m_selectionStyle = style; }
    bool isRowSelected() const { return m_rowSelected; }
    // A selected row is highlighted (unless its selection style is None) and every text
    // in it drawn in a palette role reads in the highlighted text colour. Labels of
    // subclasses take a role (setForegroundRole), never a colour of their own.
    void setRowSelected(bool selected);

    QSize sizeHint() const override { return { 320, 44 }; }
    // Places the labels and the accessory again (after their texts changed).
    virtual void layoutSubviews();

protected:
    // Tells the nearest table that the control changed the value; logs outside a table.
    void valueDidChange();
    // A press on a control that acts as a tap on the row.
    void rowPressed();
    // Where subclasses put a control that fills the cell.
    QRect contentRect() const;
    // Names the row's control after the row's title (see setTitleText).
    void nameControl(const QString& title);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    CellStyle m_style;
    QString m_reuseIdentifier;
    bool m_cellEnabled = false;
    QLabel* m_textLabel = nullptr;
    QLabel* m_detailLabel = nullptr;
    VNImage m_image;
    Accessory m_accessory = Accessory::None;
    QWidget* m_accessoryView = nullptr;
    SelectionStyle m_selectionStyle = SelectionStyle::Blue;
    bool m_rowSelected = false;
    // The palette the row had before it was highlighted; set while it is.
    std::optional<QPalette> m_paletteBeforeHighlight;
};
