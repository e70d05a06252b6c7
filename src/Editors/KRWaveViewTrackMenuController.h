#pragma once

// The edit popover: the wave view's context menu, a table of commands built from the scheme
// "KRWaveViewTrackMenuController", opened by a long press (or a right-click) near the playhead
// or inside the time selection, or by the context-menu key (KRWaveViewMenuPresenter). Its rows
// run the timeline's edit commands (KRWaveViewEditCommands) on the controller's selected
// track, segment, selection and playhead; the menu adds the pressed time (`position`) and
// height in its lane (`normalizedValue`, 1 at the lane's top) for the automation mark. Rows
// appear only where they apply: cut and copy when the position lies in the selection, paste
// when it does not and the pasteboard holds something, the segment rows while a segment is
// selected, "Edit notes" on a music track's selection. Main thread only.

#include "VNTableViewController.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KRSoundTrack;
class KRTrackSegment;
class KRWaveViewController;
class KRWaveViewEditCommands;

class KRWaveViewTrackMenuController : public VNTableViewController {
    Q_OBJECT
public:
    explicit KRWaveViewTrackMenuController(KRWaveViewController* controller, QObject* parent = nullptr);
    ~KRWaveViewTrackMenuController() override;

    KRWaveViewController* waveController() const { return m_waveController; }
    double position() const { return m_position; }
    void setPosition(double position) { m_position = position; }
    float normalizedValue() const { return m_normalizedValue; }
    void setNormalizedValue(float value) { m_normalizedValue = value; }

    bool copyFunctionalityAvailable() const;
    bool pasteFunctionalityAvailable() const;
    bool automationFunctionalityAvailable() const;
    bool muteFunctionalityAvailable() const;
    bool midiNoteEditingFunctionalityAvailable() const;
    bool muted() const;
    void setMuted(bool muted);

    // The rows' actions.
    void cut();
    void copy();
    void paste();
    void split();
    void selectAutomationParameter();
    void deleteSegment();
    void addLoop();
    void editNote();
    void deleteTrack();

    // The names of the selected track's parameters the automation list offers, in its order.
    const std::vector<std::string>& automationParameterNames() const { return m_parameterNames; }
    // The automation list's answer: a mark at the menu's position and height on that parameter.
    void addAutomationMarkForParameterAtIndex(std::size_t index);

    // Makes the note editor of a music track (KRNoteEditViewController by default). While
    // empty the "Edit notes" row is shown disabled.
    using NoteEditorFactory
        = std::function<VNViewController*(KRWaveViewController*, const std::shared_ptr<KRSoundTrack>&)>;
    static NoteEditorFactory& noteEditorFactory();
    // Where "Add loop" hands the segment and its track (the model's loop handler while empty).
    using LoopAdder = std::function<void(const std::shared_ptr<KRTrackSegment>&, const std::shared_ptr<KRSoundTrack>&)>;
    static LoopAdder& loopAdder();

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    void viewDidAppear(bool animated) override;

protected:
    // The menu asks for the height of all its rows: the popover shows every command the
    // window has room for (and scrolls the rest), rather than a fixed height that hides the
    // last ones below its edge.
    void viewDidLoad() override;

private:
    KRWaveViewEditCommands& commands() const;
    bool positionInSelection() const;
    void dismiss();
    // Runs a command; the menu closes once it acted, and stays open when the command could not
    // act (the window's status line says why).
    void runThenDismiss(const std::function<bool(KRWaveViewEditCommands&)>& command);

    QPointer<KRWaveViewController> m_waveController;
    double m_position = 0;
    float m_normalizedValue = 0;
    std::vector<std::string> m_parameterNames;
};
