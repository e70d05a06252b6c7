/*
 * Shows one switch row per automation parameter of the bus, in the order the bus lists them, and
 * hands each switch's change to the model. parameters() is asked again on every call, so rows
 * follow the bus as it stands; with no bus there are no rows.
 */
#include "KRAutomationViewController.h"

#include "KRDisplayNames.h"
#include "KRModel.h"
#include "KRSoundBus.h"
#include "VNTableViewCell.h"

KRAutomationViewController::KRAutomationViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent)
    : VNTableViewController(QStringLiteral("KRAutomationViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_bus(std::move(bus))
{
    registerProperty("numberOfParameters", [this] { return numberOfParameters(); });
}

std::vector<std::string> KRAutomationViewController::parameters() const
{
    return m_bus ? m_bus->automationParameters() : std::vector<std::string> {};
}

QString KRAutomationViewController::titleOfParameter(const std::string& name) const
{
    return m_bus ? QString::fromStdString(KRDisplayNames::automationParameter(m_model, *m_bus, name)) : QString();
}

void KRAutomationViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    const auto names = parameters();
    // A missing bus gives an empty list, so this check also keeps *m_bus below from being reached
    // without a bus.
    if (row < 0 || size_t(row) >= names.size())
        return;
    const std::string& name = names[size_t(row)];
    cell->setTitleText(titleOfParameter(name));
    cell->setValue(m_model.isAutomationParameterEnabled(name, *m_bus));
    cell->setAccessibleName(titleOfParameter(name));
    cell->layoutSubviews();
}

void KRAutomationViewController::cellDidChangeValue(VNTableView*, int row, const Value&, const QVariant& value)
{
    const auto names = parameters();
    // The switch's value is read with QVariant::toBool; a row out of range changes nothing.
    if (row >= 0 && size_t(row) < names.size())
        m_model.setAutomationParameter(names[size_t(row)], value.toBool(), m_bus);
}
