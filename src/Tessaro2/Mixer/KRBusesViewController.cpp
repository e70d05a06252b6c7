/*
 * Lists the buses of the session captured at construction in a grouped table, lets the user add a
 * bus and set whether the mixer shows buses, and opens a bus's inserts screen on the enclosing
 * navigation controller. The count, the mixer switch and the add action are registered by name for
 * the view to bind to. The count and the cells read the session's bus list directly.
 */
#include "KRBusesViewController.h"

#include "KRBusInsertsViewController.h"
#include "KRChoiceList.h"
#include "KRMixerFormat.h"
#include "KRModel.h"
#include "KRSoundBus.h"
#include "KRSoundSession.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

KRBusesViewController* KRBusesViewController::controller(KRModel& model)
{
    return new KRBusesViewController(model, model.currentSession());
}

KRBusesViewController::KRBusesViewController(KRModel& model, std::shared_ptr<KRSoundSession> session, QObject* parent)
    : VNTableViewController(QStringLiteral("KRBusesViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_session(std::move(session))
{
    registerProperty("numberOfBuses", [this] { return numberOfBuses(); });
    registerProperty(
        "showsBusesInMixer", [this] { return showsBusesInMixer(); },
        [this](const QVariant& value) { setShowsBusesInMixer(value.toBool()); });
    registerAction("addBus:", [this](QObject*) { addBus(); });
}

int KRBusesViewController::numberOfBuses() const { return m_session ? int(m_session->buses().size()) : 0; }

bool KRBusesViewController::showsBusesInMixer() const { return m_model.showsBuses(); }

void KRBusesViewController::setShowsBusesInMixer(bool shows) { m_model.setShowsBuses(shows); }

void KRBusesViewController::addBus()
{
    // The model refuses a ninth bus; the list shows whatever the session holds.
    if (m_session && m_session == m_model.currentSession())
        m_model.addBus(std::string());
    // Reloads even when the model refused the bus; the table is touched only once the view exists.
    if (isViewLoaded())
        tableView()->reloadData();
}

void KRBusesViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    // Rows outside the session's bus list are ignored.
    if (!m_session || row < 0 || size_t(row) >= m_session->buses().size())
        return;
    const auto& bus = m_session->buses()[size_t(row)];
    // A bus added here has no title yet; the row still names it ("Bus 3").
    const QString name = KRMixerFormat::busName(m_session.get(), *bus);
    cell->textLabel()->setText(name);
    cell->setAccessoryType(VNTableViewCell::Accessory::DisclosureIndicator);
    cell->setAccessibleName(name);
    cell->layoutSubviews();
}

void KRBusesViewController::didSelectCell(VNTableView*, int row, const Value&)
{
    if (!m_session || row < 0 || size_t(row) >= m_session->buses().size())
        return;
    VNNavigationController* navigation = KRNavigationOf(this);
    // Without a navigation controller, selecting a row does nothing.
    if (!navigation)
        return;
    const auto& bus = m_session->buses()[size_t(row)];
    auto* inserts = new KRBusInsertsViewController(m_model, bus);
    inserts->setTitle(KRMixerFormat::busName(m_session.get(), *bus));
    // The pushed screen takes this list's popover size, so the popover keeps its size.
    inserts->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    navigation->pushViewController(inserts, true);
}
