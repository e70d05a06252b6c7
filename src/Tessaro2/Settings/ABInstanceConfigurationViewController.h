#pragma once

// The configuration screen of one inter-app audio input: the programs offering audio
// through JACK now (their clients with output ports), the one this instance plays
// checked, a program another instance plays greyed; and "Automatic", which lets the
// instance take the first free program when it starts. Main thread only.

#include "VNTableViewController.h"

#include "ABPlugin.h"

#include <functional>
#include <memory>
#include <vector>

class ABInstanceConfigurationViewController : public VNTableViewController {
    Q_OBJECT
public:
    explicit ABInstanceConfigurationViewController(std::shared_ptr<ABPluginInstance> instance,
                                                   QObject* parent = nullptr);

    // Asks JACK for the sources again (the view's appearance does it).
    void refreshSources();
    // Where the sources come from: JACK unless a test lists them.
    void setSourceLister(std::function<std::vector<ABSource>()> lister);
    const std::vector<ABSource>& sources() const { return m_sources; }
    int numberOfSources() const { return int(m_sources.size()); }
    bool autoassignment() const;
    void setAutoassignment(bool automatic);
    // Whether the row's source may be chosen: no other instance plays it.
    bool isSourceAvailable(int row) const;

    void viewWillAppear(bool animated) override;
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    void cellDidChangeValue(VNTableView*, int row, const Value& name, const QVariant& value) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    void reload();

    std::shared_ptr<ABPluginInstance> m_instance;
    std::vector<ABSource> m_sources;
    std::function<std::vector<ABSource>()> m_sourceLister;
};
