/*
 * Fills the news list from the community service's feed and opens a row's page. Each refresh takes
 * a new round, and a reply is dropped if the screen is gone or a later refresh has started.
 */
#include "CSNewsViewController.h"

#include "CSCommunityHost.h"
#include "CSCommunityService.h"
#include "DesktopServices.h"

#include <QListWidget>
#include <QPointer>

void CSNewsViewController::refreshAnimated(bool)
{
    const uint64_t round = beginRefresh();
    tableView()->setAccessibleName(tr("News"));
    setSpinning(true);
    QPointer<CSNewsViewController> self(this);
    CSCommunityService::shared().requestNews([self, round](const CSResult& result) {
        if (!self || !self->isCurrentRound(round))
            return;
        self->setSpinning(false);
        if (!result.ok()) {
            if (self->host())
                self->host()->showError(CSCommunityHost::kConnectionError);
            return;
        }
        self->m_items = result.value.array();
        QListWidget* table = self->tableView();
        table->clear();
        for (const Value& item : self->m_items) {
            const QString title = QString::fromStdString(item["title"].stringValue());
            const QString body = QString::fromStdString(item["body"].stringValue());
            // An item with an empty body shows only its title; otherwise title and body are on two
            // lines.
            new QListWidgetItem(body.isEmpty() ? title : title + "\n" + body, table);
        }
        self->showEmptyText(self->m_items.empty() ? tr("No news yet.") : QString());
    });
}

void CSNewsViewController::openRow(int row)
{
    // Rows match m_items by index because both are rebuilt together from the same reply.
    if (row < 0 || size_t(row) >= m_items.size())
        return;
    const std::string url = m_items[size_t(row)]["url"].stringValue();
    if (CSCommunityService::isWebPage(url))
        DesktopServices::openWebPage(url);
}
