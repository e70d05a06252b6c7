#pragma once

// The community's news: the items of the news feed ("CommunityNewsURL": a JSON list,
// or {"collection": [...]}, of {"title", "body", "url"}), newest first as the feed
// gives them. Opening an item opens its https page in the browser.
//
// Main thread only.

#include "CSListViewController.h"

class CSNewsViewController : public CSListViewController {
    Q_OBJECT
public:
    using CSListViewController::CSListViewController;
    void refreshAnimated(bool animated) override;
    const Value::Array& items() const { return m_items; }

protected:
    void openRow(int row) override;

private:
    Value::Array m_items;
};
