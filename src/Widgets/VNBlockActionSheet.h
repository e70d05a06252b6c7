#pragma once

#include "VNAlertView.h"
#include "VNAlertViewDelegate.h"

#include <QRect>

#include <functional>

// A list of choices that reports the chosen index to a block. Indices as the
// platform's sheet: the destructive button first, then the others, the cancel last.
// The desktop has no toolbars or tab bars to hang it from: it opens over the view.
class VNBlockActionSheet : public VNAlertView, private VNAlertViewDelegate {
    Q_OBJECT
public:
    using DismissBlock = std::function<void(int buttonIndex)>;

    VNBlockActionSheet(const QString& title, const QString& cancelButtonTitle, const QString& destructiveButtonTitle,
        const QStringList& otherButtonTitles);

    void showInView(QWidget* view, DismissBlock block);
    void showFromRect(const QRect& rect, QWidget* view, bool animated, DismissBlock block);

    DismissBlock dismissBlock() const { return m_dismissBlock; }
    void setDismissBlock(DismissBlock block) { m_dismissBlock = std::move(block); }

    void reject() override; // Escape: the cancel button, when there is one

private:
    void alertViewDidDismissWithButtonIndex(VNAlertView*, int index) override;

    DismissBlock m_dismissBlock;
    int m_sheetCancelIndex = -1;
};
