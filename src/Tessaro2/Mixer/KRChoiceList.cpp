/*
 * Builds a single-choice list screen and pushes it onto the navigation controller that parents the
 * given screen. The list's callback checks that the screen still exists and that the index is in
 * range. Only then does it report the choice and pop back; with no navigation controller the list
 * is deleted unshown.
 */
#include "KRChoiceList.h"

#include "VNListViewController.h"
#include "VNNavigationController.h"

#include <QPointer>

VNNavigationController* KRNavigationOf(const VNViewController* screen)
{
    return screen ? qobject_cast<VNNavigationController*>(screen->parent()) : nullptr;
}

void KRPushChoiceList(VNViewController* screen, const QVariantList& items, const QString& title,
    std::function<void(std::size_t index)> chosen)
{
    // A guarded pointer, so a choice made after the calling screen is gone reports nothing and
    // pops nothing.
    QPointer<VNViewController> self(screen);
    const auto count = std::size_t(items.size());
    auto* list = new VNListViewController(items, [self, count, chosen](VNListViewController*, std::size_t index) {
        if (!self || index >= count)
            return;
        chosen(index);
        if (VNNavigationController* navigation = KRNavigationOf(self))
            navigation->popViewController(true);
    });
    list->setTitle(title);
    list->setContentSizeForViewInPopover(screen->contentSizeForViewInPopover());
    list->setOptimizesContentSize(false);
    if (VNNavigationController* navigation = KRNavigationOf(screen))
        navigation->pushViewController(list, true);
    else
        delete list;
}
