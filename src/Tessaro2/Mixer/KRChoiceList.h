#pragma once

// The routing screens' choice lists: a single-choice list pushed onto the screen's
// navigation controller with the screen's popover size; choosing a row calls back (while
// the screen still exists) and goes back to the screen. Main thread only.

#include <QString>
#include <QVariantList>

#include <cstddef>
#include <functional>

class VNNavigationController;
class VNViewController;

VNNavigationController* KRNavigationOf(const VNViewController* screen);
void KRPushChoiceList(VNViewController* screen, const QVariantList& items, const QString& title,
    std::function<void(std::size_t index)> chosen);
