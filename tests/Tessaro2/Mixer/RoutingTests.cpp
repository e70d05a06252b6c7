// The routing screens: outputs and sends, output selection, automation switches, buses.

#include "MixerFixture.h"

#include "KRAutomationViewController.h"
#include "KRBuiltInComponents.h"
#include "KRBusInsertsViewController.h"
#include "KRBusesViewController.h"
#include "KROutputSelectionViewController.h"
#include "KRTrackOutputViewController.h"
#include "KRVolumeCell.h"

#include "KRPlugin.h"

#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>

namespace {

class RoutingTest : public MixerFixture {
protected:
    std::vector<std::string> names(const std::vector<std::shared_ptr<KRSoundBus>>& buses)
    {
        std::vector<std::string> list;
        for (const auto& bus : buses)
            list.push_back(bus->name());
        return list;
    }
};

} // namespace

// Sends go to buses that are not the track itself, its output or a send already; a new
// send starts at 0.5 and brings its automation parameter; removing one goes through the
// model, which tells the strips.
TEST_F(RoutingTest, SendsAddAndRemoveThroughTheModel)
{
    // B is added with an empty name; later checks expect it to show as "Bus 2" and its automation
    // title as "Aux Bus 2", so the model must give an untitled bus a numbered display name.
    auto a = model->addBus("A");
    auto b = model->addBus("");
    auto c = model->addBus("C");
    auto d = model->addBus("D");
    // Delivers the notices queued by the four additions, so they do not mix with the routing
    // changes that follow.
    drain();
    // Routing a to c makes c its output. Of the four buses, a is the track itself and c is its
    // output, so only b and d are left as send candidates, in that order.
    model->setTrackOutput(a, c->name());
    auto screen = std::make_unique<KRTrackOutputViewController>(*model, a);
    // The braced vector sits inside parentheses because its comma would otherwise split the
    // macro's arguments.
    EXPECT_EQ(names(screen->sendCandidates()), (std::vector<std::string> { b->name(), d->name() }));
    screen->addSend(b);
    EXPECT_EQ(model->sendsOfTrack(*a), std::vector<std::string> { b->name() });
    EXPECT_FLOAT_EQ(a->volumeForSend(b->name()), 0.5f);
    // With b already a send, the candidates shrink from b and d to d alone.
    EXPECT_EQ(names(screen->sendCandidates()), std::vector<std::string> { d->name() });
    EXPECT_EQ(screen->output(), "C");

    KRAutomationViewController automation(*model, a);
    const auto parameters = automation.parameters();
    // There are four parameters while a has one send, and three once that send is removed below,
    // so one of the four belongs to the send.
    ASSERT_EQ(parameters.size(), 4u);
    std::vector<QString> titles;
    for (const auto& p : parameters)
        titles.push_back(automation.titleOfParameter(p));
    EXPECT_NE(std::find(titles.begin(), titles.end(), QString("Aux Bus 2")), titles.end()) << "named, not bus3-4";
    EXPECT_NE(std::find(titles.begin(), titles.end(), QString("Volume")), titles.end());

    // The sends section names the untitled bus at the send's level.
    VNTableView* table = screen->tableView();
    table->resize(280, 400);
    table->reloadData();
    // Index {1, 0} is section 1, row 0, the first row of the sends section, and it must be a
    // volume cell so it can carry a level.
    VNTableViewCell* cell = table->cellForRow({ 1, 0 });
    ASSERT_NE(qobject_cast<KRVolumeCell*>(cell), nullptr);
    EXPECT_EQ(cell->textLabel()->text(), "Bus 2");
    EXPECT_DOUBLE_EQ(cell->value().toDouble(), 0.5);
    // Row 0 of the "Sends" section with 0.8 sets the level on the send to b directly; the track's
    // send volume reads it back at once.
    screen->cellDidChangeValue(table, 0, Value("Sends"), 0.8);
    EXPECT_FLOAT_EQ(a->volumeForSend(b->name()), 0.8f);

    drain(); // the level's own notice is delivered before the count starts
    int posted = 0;
    // Only parameter-change notices whose sender is track a are counted, so notices about other
    // buses do not raise the count.
    auto token = model->notificationCenter().addObserver(KRSoundTrackParametersDidChangeNotification,
        static_cast<const void*>(a.get()), [&](const Notification&) { ++posted; });
    // The Delete key asks first, about the send and not the bus it goes to; Cancel keeps
    // the send, "Delete Send" removes it.
    table->requestDelete({ 1, 0 });
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back()->message(), QString::fromUtf8("Delete the send to “Bus 2”? The bus itself stays."));
    EXPECT_EQ(alerts.back()->buttonTitleAtIndex(alerts.back()->firstOtherButtonIndex()), "Delete Send");
    // Button 0 is Cancel and leaves the send in place; answering 1 below picks "Delete Send".
    answerAlert(0);
    EXPECT_FALSE(model->sendsOfTrack(*a).empty());
    table->requestDelete({ 1, 0 });
    answerAlert(1);
    EXPECT_TRUE(model->sendsOfTrack(*a).empty());
    // Exactly one notice arrives, from the model, for the single removal.
    EXPECT_EQ(posted, 1) << "the strips hear of the removed send";
    EXPECT_EQ(automation.parameters().size(), 3u);
    // The observer is removed while `posted`, which its lambda captures by reference, is still
    // alive.
    model->notificationCenter().removeObserver(token);

    // "+" lists the candidates; choosing one adds it and goes back.
    VNNavigationController navigation(screen.release());
    navigation.view();
    auto* outputs = static_cast<KRTrackOutputViewController*>(navigation.topViewController());
    // Pushes the candidate list, so the stack grows from the outputs screen to two controllers.
    outputs->addBusToSends();
    ASSERT_EQ(navigation.viewControllers().size(), 2u);
    auto* list = qobject_cast<VNListViewController*>(navigation.topViewController());
    ASSERT_NE(list, nullptr);
    VNTableView* listTable = list->tableView();
    listTable->resize(280, 400);
    listTable->reloadData();
    EXPECT_EQ(listTable->numberOfRows(0), 2) << "b and d; c is the output";
    // Row 1 of section 0 is d, the second candidate. After drain() the send to d exists at the
    // default 0.5 and the list has been popped.
    list->didSelectRow(listTable, { 0, 1 });
    drain();
    EXPECT_EQ(model->sendsOfTrack(*a), std::vector<std::string> { d->name() });
    EXPECT_FLOAT_EQ(a->volumeForSend(d->name()), 0.5f);
    EXPECT_EQ(navigation.viewControllers().size(), 1u) << "back to the outputs";
}

// Section 0 holds the fixed choices, with row 0 as the main output and row 1 as no output. Section
// 1 lists the buses in order, so row 0 is the bus itself and row 1 is "Two".
TEST_F(RoutingTest, OutputSelectionChecksTheOutputAndGreysTheBusItself)
{
    auto bus = model->addBus("One");
    auto other = model->addBus("Two");
    drain();
    KROutputSelectionViewController screen(*model, bus);
    VNTableView* table = screen.tableView();
    table->resize(280, 400);
    // A new bus starts routed to the main output, and its row in section 0 carries the checked
    // value.
    screen.viewWillAppear(false);
    EXPECT_TRUE(screen.isMainOutput());
    EXPECT_TRUE(table->cellForRow({ 0, 0 })->value().toBool());
    VNTableViewCell* own = table->cellForRow({ 1, 0 });
    EXPECT_FALSE(own->textLabel()->isEnabled());
    // The bus's own row is shown disabled, and selecting it leaves the output as it was.
    screen.didSelectRow(table, { 1, 0 });
    EXPECT_EQ(bus->output(), std::optional<std::string>(KRMainOutputName)) << "its own row changes nothing";
    screen.didSelectRow(table, { 1, 1 });
    EXPECT_EQ(bus->output(), std::optional<std::string>(other->name()));
    EXPECT_EQ(table->cellForRow({ 1, 1 })->accessoryType(), VNTableViewCell::Accessory::Checkmark);
    // Picking no output clears the route to "Two".
    screen.didSelectRow(table, { 0, 1 });
    EXPECT_TRUE(screen.isNoOutput());
    screen.didSelectRow(table, { 0, 0 });
    // The second tap on the already checked main-output row must not toggle it off.
    screen.didSelectRow(table, { 0, 0 });
    EXPECT_TRUE(screen.isMainOutput()) << "a tap on a checked row keeps it chosen";
}

TEST_F(RoutingTest, AutomationSwitchesGoToTheModel)
{
    // The track is built by the factory and must be added to the model before the screen can look
    // up its parameters.
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 44100);
    ASSERT_TRUE(model->addTrack(track));
    KRAutomationViewController screen(*model, track);
    VNTableView* table = screen.tableView();
    table->resize(280, 400);
    screen.viewWillAppear(false);
    const auto parameters = screen.parameters();
    ASSERT_EQ(parameters.size(), 2u) << "a mono track: its volume and its one pan";
    // Row 1 of the "Parameters" section maps to parameters[1]; true enables automation for it in
    // the model and not just in the cell.
    screen.cellDidChangeValue(table, 1, Value("Parameters"), true);
    EXPECT_TRUE(model->isAutomationParameterEnabled(parameters[1], *track));
    table->reloadData();
    // After a reload the cell reads its state back from the model, so the switch stays on.
    EXPECT_TRUE(table->cellForRow({ 0, 1 })->value().toBool());
    // Parameter rows offer no delete.
    EXPECT_FALSE(screen.canEditRow(table, { 0, 1 }));
}

TEST_F(RoutingTest, BusesUpToEightAndTheShowBusesSwitch)
{
    KRBusesViewController screen(*model, session);
    // Nine requests are made against a cap of eight, so the last one must be refused rather than
    // added.
    for (int i = 0; i < 9; ++i)
        screen.addBus();
    EXPECT_EQ(screen.numberOfBuses(), 8) << "the ninth is refused";
    // The key-value setter passes the switch through to the model, and the next lines check both
    // directions.
    screen.setValue("showsBusesInMixer", true);
    EXPECT_TRUE(model->showsBuses());
    screen.setValue("showsBusesInMixer", false);
    EXPECT_FALSE(model->showsBuses());
    VNTableView* table = screen.tableView();
    table->resize(280, 600);
    screen.viewWillAppear(false);
    // Buses added without names are labelled "Bus 1" through "Bus 8" on rows 0 to 7.
    EXPECT_EQ(table->cellForRow({ 0, 0 })->textLabel()->text(), "Bus 1");
    EXPECT_EQ(table->cellForRow({ 0, 7 })->textLabel()->text(), "Bus 8");
    // Bus rows on this screen cannot be deleted.
    EXPECT_FALSE(screen.canEditRow(table, { 0, 0 }));
}

// A bus added on the buses screen opens its effects from its row; an effect chosen there is
// an instance of the bus's own, beside the global one, and deleting its row takes it out.
TEST_F(RoutingTest, ABusAddedOnTheBusesScreenGetsAnEffectOfItsOwn)
{
    // Registering the built-in components provides the delay and reverb offered below.
    KRRegisterBuiltInComponents(model->unitRegistry());
    VNNavigationController navigation(new KRBusesViewController(*model, session));
    navigation.view();
    auto* buses = static_cast<KRBusesViewController*>(navigation.topViewController());
    // The bus goes into the session; exactly one bus is expected afterwards.
    buses->addBus();
    ASSERT_EQ(session->buses().size(), 1u);
    const auto bus = session->buses()[0];
    VNTableView* table = buses->tableView();
    table->resize(280, 600);
    buses->viewWillAppear(false);
    VNTableViewCell* row = table->cellForRow({ 0, 0 });
    EXPECT_EQ(row->textLabel()->text(), "Bus 1");
    EXPECT_EQ(row->accessibleName(), "Bus 1");
    EXPECT_EQ(row->detailTextLabel()->text(), "");

    // Selecting the bus's row pushes its inserts screen, titled with the bus's display name.
    buses->didSelectRow(table, { 0, 0 });
    ASSERT_EQ(navigation.viewControllers().size(), 2u);
    auto* effects = qobject_cast<KRBusInsertsViewController*>(navigation.topViewController());
    ASSERT_NE(effects, nullptr);
    EXPECT_EQ(effects->bus(), bus);
    EXPECT_EQ(effects->title(), "Bus 1");

    std::vector<std::string> offered;
    for (const auto& plugin : effects->insertCandidates())
        offered.push_back(plugin->name());
    // Only effects are offered, with delay first and reverb second; an instrument would not belong
    // on a bus.
    EXPECT_EQ(offered, (std::vector<std::string> { "vornak_delay", "vornak_reverb" })) << "no instrument";
    // Pushes the candidate list as a third controller, with rows titled by each plug-in's title.
    effects->addInsert();
    ASSERT_EQ(navigation.viewControllers().size(), 3u);
    auto* list = qobject_cast<VNListViewController*>(navigation.topViewController());
    ASSERT_NE(list, nullptr);
    VNTableView* listTable = list->tableView();
    listTable->resize(280, 400);
    listTable->reloadData();
    ASSERT_EQ(listTable->numberOfRows(0), 2);
    EXPECT_EQ(listTable->cellForRow({ 0, 1 })->textLabel()->text(),
        QString::fromStdString(model->pluginForName("vornak_reverb")->title()));
    // Choosing row 1, the reverb, pops back to the effects screen and adds an insert named
    // "vornak_reverb-" followed by the bus name, a separate effect entry made by the same plug-in
    // as the global "vornak_reverb".
    list->didSelectRow(listTable, { 0, 1 });
    drain();
    EXPECT_EQ(navigation.viewControllers().size(), 2u) << "back to the effects";
    const std::string name = "vornak_reverb-" + bus->name();
    ASSERT_EQ(bus->inserts(), std::vector<std::string> { name });
    ASSERT_TRUE(model->effectForName(name));
    EXPECT_EQ(model->effectForName(name)->plugin, model->effectForName("vornak_reverb")->plugin)
        << "an entry of its own, made by the reverb";

    VNTableView* effectsTable = effects->tableView();
    effectsTable->resize(280, 400);
    effects->viewWillAppear(false);
    const QString reverb = QString::fromStdString(model->pluginForName("vornak_reverb")->title());
    EXPECT_EQ(effectsTable->cellForRow({ 0, 0 })->textLabel()->text(), reverb);
    // The row shows only the plug-in's title, never the instance name built from the bus.
    EXPECT_EQ(effectsTable->cellForRow({ 0, 0 })->detailTextLabel()->text(), "") << "not " << name;
    // A second of one plug-in on the bus is told from the first by its number.
    ASSERT_TRUE(model->addInsertWithPlugin(model->pluginForName("vornak_reverb"), bus));
    effects->viewWillAppear(false);
    // The second reverb on this bus is told apart as the title plus " 2".
    EXPECT_EQ(effectsTable->cellForRow({ 0, 1 })->textLabel()->text(), reverb + " 2");
    // Resetting the inserts to the single reverb and draining first keeps this change's notice out
    // of the count below.
    model->setInserts({ name }, bus);
    drain();
    int posted = 0;
    auto token = model->notificationCenter().addObserver(KRSoundTrackParametersDidChangeNotification,
        static_cast<const void*>(bus.get()), [&](const Notification&) { ++posted; });
    effectsTable->requestDelete({ 0, 0 });
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back()->message(), QString::fromUtf8("Remove “%1” from this bus's effects?").arg(reverb));
    // Button 1 confirms the removal; the list empties and the bus's observers get one notice.
    answerAlert(1);
    EXPECT_TRUE(bus->inserts().empty());
    EXPECT_EQ(posted, 1);
    model->notificationCenter().removeObserver(token);
}
