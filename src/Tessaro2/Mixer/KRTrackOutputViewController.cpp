/*
 * Shows and edits where one bus's signal goes: each table row is one of the track's sends, drawn
 * as a KRVolumeCell, and the output name, send count and output selection are published as named
 * properties and an action. The model is the only store. Every handler reads sendsOfTrack again,
 * so a row index always means the send at that position in the model's current list. A send is
 * added by addBusToSends, then sendCandidates, a pushed choice list and addSend; it is removed by
 * shouldDeleteCell and removeSendAtRow. m_table is set only in loadView, so tableView forces the
 * view to load first.
 */
#include "KRTrackOutputViewController.h"

#include "KRChoiceList.h"
#include "KRMixerFormat.h"
#include "KROutputSelectionViewController.h"
#include "KRVolumeCell.h"

#include "KRDisplayNames.h"
#include "KRModel.h"
#include "KRSoundBus.h"
#include "KRSoundSession.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

KRTrackOutputViewController* KRTrackOutputViewController::controllerWithTrack(
    KRModel& model, std::shared_ptr<KRSoundBus> track)
{
    return new KRTrackOutputViewController(model, std::move(track));
}

KRTrackOutputViewController::KRTrackOutputViewController(
    KRModel& model, std::shared_ptr<KRSoundBus> track, QObject* parent)
    : VNTableViewController(QStringLiteral("KRTrackOutputViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_track(std::move(track))
{
    // Runs before any row is built, so the table can make "KRVolumeCell" rows by name; later calls
    // find the nib already registered and do nothing.
    KRVolumeCell::registerCellClass();
    // Getters are called each time the property is read, so they report the model's state at that
    // moment, not a copy taken here.
    registerProperty("output", [this] { return output(); });
    registerProperty("sendsNumber", [this] { return sendsNumber(); });
    registerAction("selectOutput:", [this](QObject*) { selectOutput(); });
    // Parented to the controller so it lives as long as the controller; loadView also adds it to
    // the root widget, which is what gives its shortcut a widget to belong to.
    m_addSendAction = new QAction(tr("Add Send"), this);
    m_addSendAction->setObjectName("addSendAction");
    // Insert adds here as it adds a track in the mixer; Ctrl+N stays the window's new session.
    m_addSendAction->setShortcut(QKeySequence(Qt::Key_Insert));
    // With this context the Insert key fires only while focus is on the root widget from loadView
    // or one of its children.
    m_addSendAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_addSendAction->setToolTip(tr("Send this signal to one more bus (Insert)"));
    connect(m_addSendAction, &QAction::triggered, this, [this] { addBusToSends(); });
}

QWidget* KRTrackOutputViewController::loadView()
{
    // The platform's bar button is a "+" above the table here.
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* add = new QToolButton(root);
    add->setObjectName("addSendButton");
    add->setDefaultAction(m_addSendAction);
    add->setText("+");
    add->setAccessibleName(tr("Add Send"));
    layout->addWidget(add, 0, Qt::AlignRight);
    // The base's table becomes a child of a wrapper widget, so view() is now the wrapper; m_table
    // keeps the table itself for tableView().
    m_table = static_cast<VNTableView*>(VNTableViewController::loadView());
    layout->addWidget(m_table, 1);
    // Without this the action belongs to no widget in the view, and its shortcut would not fire.
    root->addAction(m_addSendAction);
    return root;
}

VNTableView* KRTrackOutputViewController::tableView()
{
    // Forces loadView to run if it has not yet, so m_table is set before it is returned.
    view();
    return m_table;
}

QString KRTrackOutputViewController::output() const
{
    // The output is a bus name or none, as an optional string; KRDisplayNames::route turns either
    // case into the text shown.
    return QString::fromStdString(KRDisplayNames::route(m_model, m_model.outputBusForTrack(*m_track)));
}

int KRTrackOutputViewController::sendsNumber() const { return int(m_model.sendsOfTrack(*m_track).size()); }

void KRTrackOutputViewController::selectOutput()
{
    VNNavigationController* navigation = KRNavigationOf(this);
    // With no navigation stack there is nowhere to push the selection screen, so the call does
    // nothing.
    if (!navigation)
        return;
    auto* selection = KROutputSelectionViewController::controllerWithBus(m_model, m_track);
    selection->setTitle(tr("I/O"));
    selection->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    navigation->pushViewController(selection, true);
}

std::vector<std::shared_ptr<KRSoundBus>> KRTrackOutputViewController::sendCandidates() const
{
    std::vector<std::shared_ptr<KRSoundBus>> candidates;
    const auto& session = m_model.currentSession();
    // With no current session there are no buses to offer, so the list comes back empty.
    if (!session)
        return candidates;
    const std::vector<std::string> sends = m_model.sendsOfTrack(*m_track);
    const std::optional<std::string> output = m_model.outputBusForTrack(*m_track);
    for (const auto& bus : session->buses()) {
        // For example, if the session's buses are A (this track), B (its output), C (already a
        // send) and D, only D is offered. When the track has no output, the optional is empty and
        // compares unequal to every name, so no bus is skipped for that reason.
        if (bus == m_track || std::find(sends.begin(), sends.end(), bus->name()) != sends.end()
            || bus->name() == output)
            continue;
        candidates.push_back(bus);
    }
    return candidates;
}

void KRTrackOutputViewController::addSend(const std::shared_ptr<KRSoundBus>& bus)
{
    std::vector<std::string> sends = m_model.sendsOfTrack(*m_track);
    // Appended at the end, so the new send becomes the last row. addSend does not check for
    // duplicates; buses chosen through addBusToSends are never already sends.
    sends.push_back(bus->name());
    m_model.setSends(sends, m_track);
    m_model.setVolumeForSend(0.5f, m_track, bus->name());
    // An unloaded table reads the model when it loads, so it needs no reload here.
    if (isViewLoaded())
        tableView()->reloadData();
}

void KRTrackOutputViewController::addBusToSends()
{
    const auto candidates = sendCandidates();
    QVariantList items;
    for (const auto& bus : candidates)
        items.append(QVariantMap { { "Title", KRMixerFormat::busName(m_model.currentSession().get(), *bus) } });
    // The candidates are captured by value, so the chosen index refers to exactly the list that
    // was shown, even if the session changes before the choice is made. The index must be below
    // the list's size.
    KRPushChoiceList(this, items, tr("Sends"), [this, candidates](size_t index) { addSend(candidates[index]); });
}

void KRTrackOutputViewController::removeSendAtRow(int row)
{
    std::vector<std::string> sends = m_model.sendsOfTrack(*m_track);
    // Rows outside the model's current list are ignored, for example a stale row after the list
    // has shrunk.
    if (row < 0 || size_t(row) >= sends.size())
        return;
    sends.erase(sends.begin() + row);
    // Through the model, as adding does: the graph, the buses' visibility and the
    // strips hear of it.
    m_model.setSends(sends, m_track);
}

void KRTrackOutputViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    const std::vector<std::string> sends = m_model.sendsOfTrack(*m_track);
    // A row with no matching send is left as it was drawn.
    if (row < 0 || size_t(row) >= sends.size())
        return;
    const std::string& name = sends[size_t(row)];
    // The level is read from the bus itself, while changes to it are written through the model in
    // cellDidChangeValue.
    cell->setValue(double(m_track->volumeForSend(name)));
    cell->textLabel()->setText(QString::fromStdString(KRDisplayNames::route(m_model, name)));
    // This runs after the text is set because KRVolumeCell::layoutSubviews builds the knob's
    // accessible name from the text label.
    cell->layoutSubviews();
}

void KRTrackOutputViewController::cellDidChangeValue(VNTableView*, int row, const Value&, const QVariant& value)
{
    const std::vector<std::string> sends = m_model.sendsOfTrack(*m_track);
    // The row is mapped to a bus name at the moment of the change; an out-of-range row changes
    // nothing.
    if (row >= 0 && size_t(row) < sends.size())
        m_model.setVolumeForSend(value.toFloat(), m_track, sends[size_t(row)]);
}

bool KRTrackOutputViewController::shouldDeleteCell(VNTableView*, int row, const Value&)
{
    removeSendAtRow(row);
    // Returns true even when the row was out of range and nothing was removed.
    return true;
}

QString KRTrackOutputViewController::titleForDeleteConfirmationButton(VNTableView*, VNIndexPath)
{
    return tr("Delete Send");
}

QString KRTrackOutputViewController::messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath)
{
    // The cell may be absent; the question then quotes an empty name.
    const VNTableViewCell* row = table->cellForRow(indexPath);
    return tr("Delete the send to \u201c%1\u201d? The bus itself stays.")
        .arg(row ? row->textLabel()->text() : QString());
}
