/*
 * Lets the user choose where one bus or track sends its output: the main output, no output, or one
 * of the session's buses. willDisplayCell and didSelectCell map row numbers to the current
 * session's bus list by index, reading the session afresh each time. The "isMainOutput" and
 * "isNoOutput" properties expose the two special choices for reading and writing. Each choice is
 * passed to the model's setTrackOutput, and the table is then reloaded (when loaded) so the
 * checkmark moves.
 */
#include "KROutputSelectionViewController.h"

#include "KRMixerFormat.h"
#include "KRModel.h"
#include "KRSoundBus.h"
#include "KRSoundSession.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

KROutputSelectionViewController* KROutputSelectionViewController::controllerWithBus(
    KRModel& model, std::shared_ptr<KRSoundBus> bus)
{
    return new KROutputSelectionViewController(model, std::move(bus));
}

KROutputSelectionViewController::KROutputSelectionViewController(
    KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent)
    : VNTableViewController(QStringLiteral("KROutputSelectionViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_bus(std::move(bus))
{
    // Writes are choices: whatever value the row writes, it selects its output.
    registerProperty(
        "isMainOutput", [this] { return isMainOutput(); },
        [this](const QVariant&) {
            m_model.setTrackOutput(m_bus, std::string(KRMainOutputName));
            if (isViewLoaded())
                tableView()->reloadData();
        });
    registerProperty(
        "isNoOutput", [this] { return isNoOutput(); },
        [this](const QVariant&) {
            m_model.setTrackOutput(m_bus, std::nullopt);
            if (isViewLoaded())
                tableView()->reloadData();
        });
    registerProperty("numberOfBuses", [this] { return numberOfBuses(); });
}

bool KROutputSelectionViewController::isMainOutput() const
{
    // A missing output compares unequal to KRMainOutputName, so a bus with no output reads false
    // here.
    return m_model.outputBusForTrack(*m_bus) == KRMainOutputName;
}

// An empty output from the model means the bus sends nowhere.
bool KROutputSelectionViewController::isNoOutput() const { return !m_model.outputBusForTrack(*m_bus); }

int KROutputSelectionViewController::numberOfBuses() const
{
    const auto& session = m_model.currentSession();
    // With no session there are no bus rows.
    return session ? int(session->buses().size()) : 0;
}

void KROutputSelectionViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    const auto& session = m_model.currentSession();
    // Rows outside the current bus list are left untouched.
    if (!session || row < 0 || size_t(row) >= session->buses().size())
        return;
    const auto& bus = session->buses()[size_t(row)];
    const QString name = KRMixerFormat::busName(session.get(), *bus);
    cell->textLabel()->setText(name);
    cell->setAccessibleName(name);
    // The checkmark goes to the bus whose name the model reports as this bus's output.
    cell->setAccessoryType(m_model.outputBusForTrack(*m_bus) == bus->name() ? VNTableViewCell::Accessory::Checkmark
                                                                            : VNTableViewCell::Accessory::None);
    // The bus's own row is shown greyed, and didSelectCell ignores it, so a bus is never routed
    // into itself.
    const bool own = bus == m_bus;
    cell->textLabel()->setEnabled(!own);
    cell->layoutSubviews();
}

void KROutputSelectionViewController::didSelectCell(VNTableView* table, int row, const Value&)
{
    const auto& session = m_model.currentSession();
    if (!session || row < 0 || size_t(row) >= session->buses().size())
        return;
    const auto& bus = session->buses()[size_t(row)];
    if (bus == m_bus)
        return;
    // The output is stored by bus name, not by the bus object.
    m_model.setTrackOutput(m_bus, bus->name());
    table->reloadData();
}
