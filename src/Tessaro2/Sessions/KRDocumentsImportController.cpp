/*
 * Builds the browser's items once, at construction, from one listing of a single folder. Each
 * entry with an accepted name that is a regular file becomes an item titled by its file name and
 * pointing at its full path, and the items are sorted by title using the locale's ordering.
 */
#include "KRDocumentsImportController.h"

#include "Sandbox.h"

#include <algorithm>

namespace fs = std::filesystem;

KRDocumentsImportController::KRDocumentsImportController(const fs::path& root, QObject* parent)
    : KRPlayableItemsViewController(itemsOfFolder(root), parent)
{
    setTitle(tr("Documents"));
}

KRDocumentsImportController* KRDocumentsImportController::controller()
{
    return new KRDocumentsImportController(Sandbox::documents());
}

std::vector<KRPlayableItem> KRDocumentsImportController::itemsOfFolder(const fs::path& root)
{
    std::vector<KRPlayableItem> items;
    std::error_code ec;
    // An error opening or advancing the listing ends it, keeping what was gathered so far; a
    // missing folder yields no items.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name is checked first, so the file type is only asked for entries with accepted
        // names.
        if (!KRPlayableItem::isAcceptedName(name) || !it->is_regular_file(ec))
            continue;
        KRPlayableItem item;
        item.title = QString::fromStdString(name);
        item.URL = it->path().string();
        items.push_back(std::move(item));
    }
    // The platform's listing came sorted; the file system's order is arbitrary.
    std::sort(items.begin(), items.end(),
        [](const KRPlayableItem& a, const KRPlayableItem& b) { return a.title.localeAwareCompare(b.title) < 0; });
    return items;
}
