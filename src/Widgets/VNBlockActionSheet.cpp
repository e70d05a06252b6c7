#include "VNBlockActionSheet.h"

#include <QPushButton>

namespace {

QStringList sheetOrder(const QString& cancel, const QString& destructive, const QStringList& others)
{
    QStringList titles;
    if (!destructive.isEmpty())
        titles << destructive;
    titles << others;
    if (!cancel.isEmpty())
        titles << cancel;
    return titles;
}

} // namespace

// The alert base puts a cancel title at index 0; a sheet keeps it last, so every title
// goes in as an "other" button in sheet order.
VNBlockActionSheet::VNBlockActionSheet(const QString& title, const QString& cancelButtonTitle,
    const QString& destructiveButtonTitle, const QStringList& otherButtonTitles)
    : VNAlertView(
        title, QString(), nullptr, QString(), sheetOrder(cancelButtonTitle, destructiveButtonTitle, otherButtonTitles))
{
    // Return must never pick the destructive choice.
    for (int i = 0; i < numberOfButtons(); ++i)
        buttonAtIndex(i)->setDefault(false);
    if (!cancelButtonTitle.isEmpty())
        m_sheetCancelIndex = numberOfButtons() - 1;
    if (!destructiveButtonTitle.isEmpty())
        setDestructiveButtonIndex(0);
}

void VNBlockActionSheet::reject()
{
    if (m_sheetCancelIndex >= 0)
        dismissWithClickedButtonIndex(m_sheetCancelIndex);
}

void VNBlockActionSheet::showInView(QWidget*, DismissBlock block)
{
    m_dismissBlock = std::move(block);
    setDelegate(this);
    VNAlertView::show();
}

void VNBlockActionSheet::showFromRect(const QRect&, QWidget* view, bool, DismissBlock block)
{
    showInView(view, std::move(block));
}

void VNBlockActionSheet::alertViewDidDismissWithButtonIndex(VNAlertView*, int index)
{
    DismissBlock block = std::move(m_dismissBlock);
    m_dismissBlock = nullptr;
    if (block)
        block(index);
}
