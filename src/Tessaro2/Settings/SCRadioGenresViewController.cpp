/*
 * Lists radio genres from a directory service and opens a station list for a chosen genre or a
 * typed search; choosing a station with a stream stores its title and URL as the named effect's
 * parameters and closes the popover. Genres and stations load on detached threads, which read a
 * cache file first and then fetch from the directory. Results return through the main run loop,
 * guarded by QPointer, so a screen closed meanwhile is skipped. Each station's stream URL is
 * resolved before its list is delivered, so items arrive enabled only when a stream was found.
 */
#include "SCRadioGenresViewController.h"

#include "KRSettingsNavigation.h"
#include "SCRadioSelectionViewController.h"

#include "KRModel.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "SCRadioDirectory.h"
#include "ThreadName.h"
#include "VNNavigationController.h"
#include "VNTableView.h"
#include "VNTableViewCell.h"

#include <QLabel>
#include <QPointer>

#include <algorithm>
#include <future>
#include <thread>

namespace {

// Stream URLs of the stations, a few requests at a time.
void resolveStreams(const Value::Array& stations, std::vector<KRPlayableItem>& items)
{
    // Stations resolve in batches of up to eight concurrent tasks, and each batch is awaited
    // before the next starts: 20 stations run as 8, 8 and 4.
    constexpr size_t kAtOnce = 8;
    for (size_t first = 0; first < stations.size(); first += kAtOnce) {
        std::vector<std::future<std::string>> pending;
        for (size_t i = first; i < std::min(stations.size(), first + kAtOnce); ++i)
            pending.push_back(std::async(std::launch::async, [id = SCRadioDirectory::idText(stations[i]["id"])] {
                nameCurrentThread("SCStationURL");
                std::string url;
                Error error;
                // An empty id skips the fetch, and a failed fetch logs; both leave the URL empty.
                if (id.empty() || !SCRadioDirectory::fetchStreamURL(id, url, &error))
                    logLine("Error loading the playlist of station %s: %s", id.c_str(), error.description.c_str());
                return url;
            }));
        for (size_t i = 0; i < pending.size(); ++i) {
            // items holds one entry per station in the same order, as itemsWithStations builds it,
            // so first + i names the same station.
            KRPlayableItem& item = items[first + i];
            item.URL = pending[i].get();
            // A station without a stream can be neither heard nor chosen.
            item.enabled = !item.URL.empty();
        }
    }
}

std::vector<KRPlayableItem> itemsWithStations(const Value::Array& stations)
{
    std::vector<KRPlayableItem> items;
    for (const Value& station : stations)
        items.push_back(SCRadioGenresViewController::itemWithStation(station));
    resolveStreams(stations, items);
    return items;
}

void deliverStations(QPointer<SCRadioSelectionViewController> list, std::vector<KRPlayableItem> items)
{
    // The items move into the main-thread task; a list closed meanwhile simply drops them.
    MainRunLoop::main().dispatchAsync([list, items = std::move(items)]() mutable {
        if (list)
            list->setItems(std::move(items));
    });
}

// The station thread: the cached list first, then the directory when the cache is
// missing or stale. A search is never cached; a genre id that is not all digits never
// names a file.
void loadStations(QPointer<SCRadioSelectionViewController> list, std::string genreId, std::string keyword)
{
    nameCurrentThread("SCRadioStations");
    bool shown = false;
    // A search gets no cache path; a genre gets one from the directory, which may still return
    // none.
    const std::optional<std::filesystem::path> cache
        = keyword.empty() ? SCRadioDirectory::stationsCacheFile(genreId) : std::nullopt;
    if (cache) {
        bool fresh = false;
        if (const std::optional<Value::Array> cached
            = SCRadioDirectory::readCache(*cache, SCRadioDirectory::kStationsFreshness, &fresh)) {
            // A cached list is shown at once. Only a fresh one ends the load; a stale one stays
            // shown until the fetched list replaces it.
            deliverStations(list, itemsWithStations(*cached));
            shown = true;
            if (fresh)
                return;
        }
    }
    Value::Array stations;
    Error error;
    if (!SCRadioDirectory::fetchStations(genreId, keyword, stations, &error)) {
        logLine("Error loading radios. %s", describe(error).c_str());
        // A fetch failure shows a message only when nothing cached was shown; otherwise the stale
        // list stays.
        if (!shown)
            MainRunLoop::main().dispatchAsync([list, error] {
                if (list)
                    list->setFailure(
                        QString::fromStdString(localized("The stations could not be loaded: ") + error.description));
            });
        return;
    }
    // A failed cache write is only logged, and the fetched stations are still shown.
    if (cache && !SCRadioDirectory::writeCache(*cache, stations, &error))
        logLine("The station list could not be cached: %s", error.description.c_str());
    deliverStations(list, itemsWithStations(stations));
}

// The genre thread: the cached list first, then the directory when the cache is
// missing or older than its freshness. A failed fetch keeps what is shown.
void loadGenreList(QPointer<SCRadioGenresViewController> screen)
{
    nameCurrentThread("SCRadioGenres");
    // finished tells the screen whether more is coming: delivering a stale cache passes false, so
    // the loading state stays on.
    auto deliver = [screen](std::optional<Value::Array> genres, QString failure, bool finished) {
        MainRunLoop::main().dispatchAsync([screen, genres = std::move(genres), failure, finished]() mutable {
            if (screen)
                screen->genresDidLoad(std::move(genres), failure, finished);
        });
    };
    const std::filesystem::path cache = SCRadioDirectory::genresCacheFile();
    bool fresh = false;
    if (std::optional<Value::Array> cached
        = SCRadioDirectory::readCache(cache, SCRadioDirectory::kGenresFreshness, &fresh)) {
        deliver(std::move(cached), QString(), fresh);
        if (fresh)
            return;
    }
    Value::Array genres;
    Error error;
    if (!SCRadioDirectory::fetchGenres(genres, &error)) {
        logLine("Error loading radio genres. %s", describe(error).c_str());
        // A failure delivers no genres, so genresDidLoad keeps any list already shown and sets
        // only the failure text.
        deliver(std::nullopt, QString::fromStdString(error.description), true);
        return;
    }
    if (!SCRadioDirectory::writeCache(cache, genres, &error))
        logLine("The genre list could not be cached: %s", error.description.c_str());
    deliver(std::move(genres), QString(), true);
}

} // namespace

SCRadioGenresViewController* SCRadioGenresViewController::controllerWithInstance(
    KRModel& model, const std::string& name)
{
    return new SCRadioGenresViewController(model, name);
}

SCRadioGenresViewController::SCRadioGenresViewController(KRModel& model, std::string name, QObject* parent)
    : VNTableViewController(QStringLiteral("SCRadioGenresViewController"), VNTableView::Style::Grouped, parent)
    , m_model(model)
    , m_name(std::move(name))
{
    // numberOfRadioStations is read-only; searchKeyword also has a setter, which can open a
    // search.
    registerProperty("numberOfRadioStations", [this] { return numberOfRadioStations(); });
    registerProperty(
        "searchKeyword", [this] { return searchKeyword(); },
        [this](const QVariant& v) { setSearchKeyword(v.toString()); });
    setContentSizeForViewInPopover(kSettingsPopoverSize);
}

void SCRadioGenresViewController::viewDidLoad()
{
    VNTableViewController::viewDidLoad();
    loadGenres();
}

void SCRadioGenresViewController::loadGenres()
{
    // Loading is set and the old failure cleared before the thread starts, so the footer reads
    // "Loading..." while no genres are held.
    m_loadingGenres = true;
    m_failure.clear();
    // Detached: the thread reaches this screen only through the QPointer, on the main thread.
    std::thread(loadGenreList, QPointer<SCRadioGenresViewController>(this)).detach();
    reload();
}

void SCRadioGenresViewController::genresDidLoad(
    std::optional<Value::Array> genres, const QString& failure, bool finished)
{
    // Genres are replaced only when given, so a failed fetch keeps the cached list. The failure
    // text is replaced on every call, so a later good delivery clears it.
    if (genres)
        m_genres = std::move(*genres);
    if (finished)
        m_loadingGenres = false;
    m_failure = failure;
    reload();
}

QString SCRadioGenresViewController::searchKeyword() const
{
    // While the named effect holds a non-empty URL and a title, the field shows that title instead
    // of the typed keyword.
    if (const auto input = m_model.effectForName(m_name)) {
        const auto url = input->parameters.find("URL");
        const auto title = input->parameters.find("Title");
        if (url != input->parameters.end() && !url->second.stringValue().empty() && title != input->parameters.end())
            return QString::fromStdString(title->second.stringValue());
    }
    return m_keyword;
}

void SCRadioGenresViewController::setSearchKeyword(const QString& keyword)
{
    m_keyword = keyword;
    // Blank or whitespace-only text is stored but opens no search.
    if (!keyword.trimmed().isEmpty())
        openSearch(keyword);
}

KRPlayableItem SCRadioGenresViewController::itemWithStation(const Value& station)
{
    KRPlayableItem item;
    item.title = QString::fromStdString(SCRadioDirectory::decodeXMLEntities(station["name"].stringValue()));
    // Bit rate and genre form the album line: br 128 and genre "Jazz" give "128Kbps - Jazz".
    item.album = QString("%1Kbps - %2")
                     .arg(QString::fromStdString(SCRadioDirectory::idText(station["br"])),
                         QString::fromStdString(SCRadioDirectory::decodeXMLEntities(station["genre"].stringValue())));
    // A listener count of 0 leaves the artist line empty.
    if (const int64_t listeners = station["lc"].integerValue(); listeners != 0)
        item.artist = QString::fromStdString(localized("%@ now listening")).replace("%@", QString::number(listeners));
    item.enabled = false; // until its stream is known
    return item;
}

SCRadioSelectionViewController* SCRadioGenresViewController::openGenre(int row)
{
    // A row out of range opens nothing and returns null.
    if (row < 0 || size_t(row) >= m_genres.size())
        return nullptr;
    const Value& genre = m_genres[size_t(row)];
    return openStations(QString::fromStdString(SCRadioDirectory::decodeXMLEntities(genre["name"].stringValue())),
        SCRadioDirectory::idText(genre["id"]), std::string());
}

SCRadioSelectionViewController* SCRadioGenresViewController::openSearch(const QString& keyword)
{
    return openStations(QString::fromStdString(localized("Search Results")), std::string(), keyword.toStdString());
}

SCRadioSelectionViewController* SCRadioGenresViewController::openStations(
    const QString& title, std::string genreId, std::string keyword)
{
    auto* list = SCRadioSelectionViewController::controller();
    list->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    // Shown as loading until the station thread delivers items or a failure.
    list->setLoading(true);
    list->setTitle(title);
    list->setDelegate(this);
    // Without a stack the list is parented to this screen, so it still has an owner.
    if (VNNavigationController* stack = settingsNavigationOf(this))
        stack->pushViewController(list, true);
    else
        list->setParent(this);
    // Started after the push; through the list's QPointer, a result for a list closed meanwhile
    // does nothing.
    std::thread(loadStations, QPointer<SCRadioSelectionViewController>(list), std::move(genreId), std::move(keyword))
        .detach();
    return list;
}

void SCRadioGenresViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    if (row < 0 || size_t(row) >= m_genres.size())
        return;
    cell->textLabel()->setText(
        QString::fromStdString(SCRadioDirectory::decodeXMLEntities(m_genres[size_t(row)]["name"].stringValue())));
    cell->setAccessoryType(VNTableViewCell::Accessory::DisclosureIndicator);
    // Laid out again after the text and accessory change.
    cell->layoutSubviews();
}

void SCRadioGenresViewController::didSelectCell(VNTableView*, int row, const Value&) { openGenre(row); }

QString SCRadioGenresViewController::titleForFooter(VNTableView* table, int section)
{
    // Only the section named "Genres" gets the status footer. A failure comes before the loading
    // text, and the loading text shows only while no genres are held.
    if (isDynamicSectionAt(section)) {
        if (!m_failure.isEmpty())
            return QString::fromStdString(localized("The genres could not be loaded: ")) + m_failure;
        if (m_loadingGenres && m_genres.empty())
            return QString::fromStdString(localized("Loading..."));
    }
    return VNTableViewController::titleForFooter(table, section);
}

void SCRadioGenresViewController::playableItemsViewControllerDidSelectItem(
    KRPlayableItemsViewController* list, const KRPlayableItem& item)
{
    // A station without a stream has no URL; choosing one does nothing.
    if (item.URL.empty())
        return;
    // Title and URL are set together, which is the pair searchKeyword looks for.
    m_model.setEffectParameters(m_name, { { "Title", Value(item.title.toStdString()) }, { "URL", Value(item.URL) } });
    // Playback stops before the popover closes.
    list->stop();
    dismissSettingsPopover(list);
}

void SCRadioGenresViewController::reload()
{
    // Before the view loads there is no table to reload; the table is reloaded again once
    // viewDidLoad starts the genre load.
    if (isViewLoaded())
        tableView()->reloadData();
}

bool SCRadioGenresViewController::isDynamicSectionAt(int section) const
{
    // Sections are matched by the name in the table description, not by their index.
    return sectionAtIndex(section)["Name"].stringValue() == "Genres";
}
