/*
 * Backs the wave view's Edit popover menu. It registers availability flags, a read-write muted
 * property and named actions for the table's rows, and sends each action to the controller's edit
 * commands. Most actions close the popover only when their command reports success. The automation
 * row and the note row instead push another view onto the popover's navigation controller, if
 * there is one. m_position is the timeline time that the availability flags and a new automation
 * mark use. Two static hooks, noteEditorFactory and loopAdder, decide what the note row opens and
 * what Add Loop does; an empty loop hook falls back to the model's loop handler.
 */
#include "KRWaveViewTrackMenuController.h"

#include "KRAudioPasteboard.h"
#include "KRDisplayNames.h"
#include "KRModel.h"
#include "KRNoteEditViewController.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRVNLoopHandler.h"
#include "KRWaveViewController.h"
#include "KRWaveViewEditCommands.h"
#include "VNListViewController.h"
#include "VNNavigationPopoverController.h"
#include "VNTableViewCell.h"

#include <QAccessible>

namespace {

// Content size the note editor gets when pushed into the popover.
const QSizeF kNoteEditorSize(1024, 725);

// A row field's string as a QString; cellForRow reads action, value key path and title through it.
QString text(const Value& v) { return QString::fromStdString(v.stringValue()); }

} // namespace

KRWaveViewTrackMenuController::NoteEditorFactory& KRWaveViewTrackMenuController::noteEditorFactory()
{
    // Static, so a replaced factory applies to every menu. The default returns null without a
    // controller, and an empty factory disables the note row and makes editNote do nothing.
    static NoteEditorFactory factory
        = [](KRWaveViewController* wave, const std::shared_ptr<KRSoundTrack>&) -> VNViewController* {
        return wave ? new KRNoteEditViewController(wave->model()) : nullptr;
    };
    return factory;
}

KRWaveViewTrackMenuController::LoopAdder& KRWaveViewTrackMenuController::loopAdder()
{
    // Empty by default, so addLoop uses the model's loop handler unless a hook is set.
    static LoopAdder adder;
    return adder;
}

KRWaveViewTrackMenuController::KRWaveViewTrackMenuController(KRWaveViewController* controller, QObject* parent)
    : VNTableViewController(QStringLiteral("KRWaveViewTrackMenuController"), VNTableView::Style::Grouped, parent)
    , m_waveController(controller)
{
    setTitle(tr("Edit"));
    setContentSizeForViewInPopover(QSizeF(280, 400));
    // Binds a const getter as a read-only property. Each flag is computed again whenever it is
    // read.
    const auto flag = [this](const char* key, bool (KRWaveViewTrackMenuController::*get)() const) {
        registerProperty(key, [this, get] { return QVariant((this->*get)()); });
    };
    flag("copyFunctionalityAvailable", &KRWaveViewTrackMenuController::copyFunctionalityAvailable);
    flag("pasteFunctionalityAvailable", &KRWaveViewTrackMenuController::pasteFunctionalityAvailable);
    flag("automationFunctionalityAvailable", &KRWaveViewTrackMenuController::automationFunctionalityAvailable);
    flag("muteFunctionalityAvailable", &KRWaveViewTrackMenuController::muteFunctionalityAvailable);
    flag(
        "midiNoteEditingFunctionalityAvailable", &KRWaveViewTrackMenuController::midiNoteEditingFunctionalityAvailable);
    // The only property with a setter; writes go through the edit commands.
    registerProperty(
        "muted", [this] { return QVariant(muted()); }, [this](const QVariant& v) { setMuted(v.toBool()); });
    // Action names end in a colon, and cellForRow strips it when naming rows.
    const auto action = [this](const char* name, void (KRWaveViewTrackMenuController::*run)()) {
        registerAction(name, [this, run](QObject*) { (this->*run)(); });
    };
    action("cut:", &KRWaveViewTrackMenuController::cut);
    action("copy:", &KRWaveViewTrackMenuController::copy);
    action("paste:", &KRWaveViewTrackMenuController::paste);
    action("split:", &KRWaveViewTrackMenuController::split);
    action("selectAutomationParameter:", &KRWaveViewTrackMenuController::selectAutomationParameter);
    action("deleteSegment:", &KRWaveViewTrackMenuController::deleteSegment);
    action("addLoop:", &KRWaveViewTrackMenuController::addLoop);
    action("editNote:", &KRWaveViewTrackMenuController::editNote);
    action("delete:", &KRWaveViewTrackMenuController::deleteTrack);
}

KRWaveViewTrackMenuController::~KRWaveViewTrackMenuController() = default;

// Dereferences m_waveController without a check; each caller here checks it first.
KRWaveViewEditCommands& KRWaveViewTrackMenuController::commands() const { return m_waveController->editCommands(); }

bool KRWaveViewTrackMenuController::positionInSelection() const
{
    if (!m_waveController)
        return false;
    const VNTimeRange s = m_waveController->selectedRange();
    // Bounds are closed: for a selection [2,5], a position of exactly 5 counts as inside.
    return !KRWaveViewController::isEmptySelection(s) && s.location <= m_position && m_position <= s.end();
}

bool KRWaveViewTrackMenuController::copyFunctionalityAvailable() const { return positionInSelection(); }

bool KRWaveViewTrackMenuController::pasteFunctionalityAvailable() const
{
    // Copy and paste exclude each other: inside the selection copy is offered, outside it paste,
    // if the pasteboard holds something.
    return !copyFunctionalityAvailable() && !KRAudioPasteboard::sharedPasteboard().empty();
}

bool KRWaveViewTrackMenuController::automationFunctionalityAvailable() const
{
    return m_waveController && m_waveController->selectedTrack();
}

bool KRWaveViewTrackMenuController::muteFunctionalityAvailable() const
{
    return m_waveController && m_waveController->selectedSegment();
}

bool KRWaveViewTrackMenuController::midiNoteEditingFunctionalityAvailable() const
{
    if (!positionInSelection())
        return false;
    // Note editing is offered only for a music track and only inside the selection.
    const auto track = commands().selectedSoundTrack();
    return track && track->type() == KRTrackTypeMusic;
}

bool KRWaveViewTrackMenuController::muted() const
{
    const auto segment = m_waveController ? m_waveController->selectedSegment() : nullptr;
    return segment && segment->muted();
}

void KRWaveViewTrackMenuController::setMuted(bool muted)
{
    if (m_waveController)
        commands().setSegmentMuted(muted);
}

void KRWaveViewTrackMenuController::dismiss()
{
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
}

void KRWaveViewTrackMenuController::copy()
{
    runThenDismiss([](KRWaveViewEditCommands& c) { return c.copy(); });
}

void KRWaveViewTrackMenuController::cut()
{
    runThenDismiss([](KRWaveViewEditCommands& c) { return c.cut(); });
}

void KRWaveViewTrackMenuController::paste()
{
    // A paste refused by an alert (another format) or waiting for a question has been
    // answered: the menu closes as after a paste.
    runThenDismiss([](KRWaveViewEditCommands& c) { return c.paste() || c.whyNotPaste().isEmpty(); });
}

void KRWaveViewTrackMenuController::split()
{
    runThenDismiss([](KRWaveViewEditCommands& c) { return c.split(); });
}

void KRWaveViewTrackMenuController::deleteSegment()
{
    runThenDismiss([](KRWaveViewEditCommands& c) { return c.deleteSegment(); });
}

// The menu stays open when the command returns false, and nothing runs without a controller.
void KRWaveViewTrackMenuController::runThenDismiss(const std::function<bool(KRWaveViewEditCommands&)>& command)
{
    if (m_waveController && command(commands()))
        dismiss();
}

void KRWaveViewTrackMenuController::deleteTrack()
{
    if (!m_waveController)
        return;
    // The menu closes before the question is asked, whatever the answer.
    dismiss();
    commands().confirmDeleteTrack();
}

void KRWaveViewTrackMenuController::addLoop()
{
    if (!m_waveController)
        return;
    const auto segment = m_waveController->selectedSegment();
    const auto track = commands().selectedSoundTrack();
    KRModel& model = m_waveController->model();
    // Segment, track and model are read before the popover closes; no loop is added unless both
    // segment and track exist.
    dismiss();
    if (!segment || !track)
        return;
    if (loopAdder())
        loopAdder()(segment, track);
    else
        model.loopHandler().addLoopWithSelectedSegment(segment, track);
}

void KRWaveViewTrackMenuController::selectAutomationParameter()
{
    const auto track = m_waveController ? commands().selectedSoundTrack() : nullptr;
    if (!track)
        return;
    // The list and the chosen row index the same snapshot of the names.
    m_parameterNames = track->automationParameters();
    QVariantList titles;
    for (const std::string& name : m_parameterNames)
        titles.push_back(
            QString::fromStdString(KRDisplayNames::automationParameter(m_waveController->model(), *track, name)));
    // Choosing a row adds a mark for that parameter at m_position with m_normalizedValue, then
    // closes the menu.
    auto* list = new VNListViewController(titles, [this](VNListViewController*, size_t index) {
        addAutomationMarkForParameterAtIndex(index);
        dismiss();
    });
    list->setTitle(tr("Automation"));
    list->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    list->view()->setObjectName("automationParameterList");
    auto* popover = dynamic_cast<VNNavigationPopoverController*>(VNPopoverController::popoverControllerOf(this));
    // Without a navigation popover the list cannot be shown, so it is released with deleteLater.
    if (popover)
        popover->navigationController()->pushViewController(list, true);
    else
        list->deleteLater();
}

void KRWaveViewTrackMenuController::addAutomationMarkForParameterAtIndex(std::size_t index)
{
    // An index past the snapshot or a missing controller adds nothing.
    if (!m_waveController || index >= m_parameterNames.size())
        return;
    commands().addAutomationMark(m_parameterNames[index], m_position, m_normalizedValue);
}

void KRWaveViewTrackMenuController::editNote()
{
    const auto track = m_waveController ? commands().selectedSoundTrack() : nullptr;
    // The guard repeats the row's conditions, so an action sent while the row is disabled still
    // does nothing.
    if (!track || track->type() != KRTrackTypeMusic || !noteEditorFactory())
        return;
    // The note editor shows the session's selected track: the one this menu was opened for.
    if (const auto& session = m_waveController->model().currentSession())
        session->setSelectedTrack(track);
    VNViewController* editor = noteEditorFactory()(m_waveController, track);
    auto* popover = dynamic_cast<VNNavigationPopoverController*>(VNPopoverController::popoverControllerOf(this));
    // An editor with no popover to push into is released; nothing is shown.
    if (!editor || !popover) {
        if (editor)
            editor->deleteLater();
        return;
    }
    editor->setTitle(tr("Edit Note"));
    editor->setContentSizeForViewInPopover(kNoteEditorSize);
    popover->navigationController()->pushViewController(editor, true);
}

// Names each row after its action or value key path without colons, so "deleteSegment:" becomes
// "menuRow.deleteSegment". Only the note row can be disabled, and only while no factory is set.
VNTableViewCell* KRWaveViewTrackMenuController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = VNTableViewController::cellForRow(table, indexPath);
    const Value row = informationForCellAtIndexPath(indexPath);
    if (!cell || row.isNull())
        return cell;
    QString name = text(row["action"]);
    if (name.isEmpty())
        name = text(row["valueKeyPath"]);
    name.remove(':');
    cell->setObjectName(QStringLiteral("menuRow.%1").arg(name));
    cell->setAccessibleName(tr(text(row["Title"]).toUtf8().constData()));
    const bool noteEditorMissing = name == "editNote" && !noteEditorFactory();
    cell->setEnabled(!noteEditorMissing);
    cell->setToolTip(noteEditorMissing ? tr("The note editor is not available yet") : QString());
    return cell;
}

void KRWaveViewTrackMenuController::viewDidLoad()
{
    VNTableViewController::viewDidLoad();
    VNTableView* table = tableView();
    table->reloadData();
    // The reload comes first so contentHeight counts the rows; the popover then fits its height
    // and keeps the width it already has.
    setContentSizeForViewInPopover({ contentSizeForViewInPopover().width(), double(table->contentHeight()) });
}

void KRWaveViewTrackMenuController::viewDidAppear(bool animated)
{
    VNTableViewController::viewDidAppear(animated);
    // Redraws the wave view once the menu has appeared.
    if (m_waveController)
        m_waveController->redrawView();
}
