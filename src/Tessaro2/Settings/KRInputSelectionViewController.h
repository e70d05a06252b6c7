#pragma once

// "Inputs" of one track, opened from the track strip's input button: no input, one of
// the hardware inputs (audio tracks only), or a plug-in instance (input plug-ins for
// audio tracks, instruments for music tracks). Choosing a plug-in that is not the
// track's makes a fresh instance under a new UUID name and then shows the plug-in's
// configuration screen: an input plug-in's is pushed here, an instrument's (the pads)
// replaces this popover. The selection block hears the chosen input name (none for no
// input or a failure) when the choice is complete; it is not called when a
// configuration screen is shown.
//
// A plug-in that makes no instance leaves the track with no input: its input never
// names an instance that does not exist. Main thread only.

#include "VNTableViewController.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class KRModel;
class KRPlugin;
class KRSoundTrack;

class KRInputSelectionViewController : public VNTableViewController {
    Q_OBJECT
public:
    using Selection = std::function<void(KRInputSelectionViewController*, const std::optional<std::string>& input)>;

    static KRInputSelectionViewController* controllerWithTrack(
        KRModel& model, std::shared_ptr<KRSoundTrack> track, Selection selection);
    KRInputSelectionViewController(
        KRModel& model, std::shared_ptr<KRSoundTrack> track, Selection selection, QObject* parent = nullptr);

    const std::shared_ptr<KRSoundTrack>& track() const { return m_track; }
    // Where the instrument screen points when it replaces this one.
    void setAnchor(QWidget* anchor) { m_anchor = anchor; }

    bool noInput() const;
    void setNoInput(bool none);
    bool iosAvailable() const;
    int iosNumber() const;
    int inputsNumber() const;

    struct Choice {
        std::shared_ptr<KRPlugin> plugin;
        QString title;
    };
    // The plug-ins that fit the track, in registry order.
    std::vector<Choice> plugins() const;

    void selectHardwareInput(int row);
    void selectPlugin(int row);

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }

private:
    void finish(const std::optional<std::string>& input);
    void reload();

    KRModel& m_model;
    std::shared_ptr<KRSoundTrack> m_track;
    Selection m_selection;
    QPointer<QWidget> m_anchor;
};
