#pragma once

// The configuration screen of one inter-app audio input: the programs offering audio
// through JACK now (their clients with output ports), the one chosen for this input
// checked, a program another input plays greyed; and "Automatic", which lets the input
// take the first free program when it starts. The choice is the input's setting, kept
// by the model under the input's name; the running graph's unit takes it at once. Main
// thread only.

#include "VNTableViewController.h"

#include "InterAppSource.h"

class KRModel;

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ABInstanceConfigurationViewController : public VNTableViewController {
    Q_OBJECT
public:
    // `name`: the input's entry in the model's effect registry.
    ABInstanceConfigurationViewController(KRModel& model, std::string name, QObject* parent = nullptr);

    // Asks JACK for the sources again (the view's appearance does it).
    void refreshSources();
    // Where the sources come from: JACK unless a test lists them.
    void setSourceLister(std::function<std::vector<ABSource>()> lister);
    const std::vector<ABSource>& sources() const { return m_sources; }
    int numberOfSources() const { return int(m_sources.size()); }
    bool autoassignment() const;
    void setAutoassignment(bool automatic);
    // The program chosen for the input; empty for "Automatic".
    std::string chosenSource() const;
    // Whether the row's source may be chosen: no other input plays it.
    bool isSourceAvailable(int row) const;

    void viewWillAppear(bool animated) override;
    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    void cellDidChangeValue(VNTableView*, int row, const Value& name, const QVariant& value) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    void reload();

    void choose(const std::string& source);

    KRModel& m_model;
    std::string m_name;
    std::vector<ABSource> m_sources;
    std::function<std::vector<ABSource>()> m_sourceLister;
};
