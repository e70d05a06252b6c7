#pragma once

// The configuration screen of one internet-radio input: the directory's genres, a
// keyword search, and the choice of a station, which becomes the radio input's setting
// (its stream URL and title, kept by the model under the input's name; the running
// graph is built again to play it) and closes the popover. Genres come from their cache at once and are
// fetched again when the cache is older than two hours; every directory request runs on
// a thread of its own, and its result comes back on the main queue (a screen gone by
// then takes nothing). A genre or a search opens a station list (SCRadioSelection-
// ViewController) that loads the same way (stations cached for 30 minutes; each
// station's stream URL read from its tune-in playlist, a few at a time).
// Main thread only, but for the loading threads.

#include "KRPlayableItemsViewController.h"
#include "VNTableViewController.h"

#include "Value.h"

#include <memory>
#include <optional>
#include <string>

class KRModel;
class SCRadioSelectionViewController;

class SCRadioGenresViewController : public VNTableViewController, public KRPlayableItemsViewControllerDelegate {
    Q_OBJECT
public:
    // `name`: the radio input's entry in the model's effect registry.
    static SCRadioGenresViewController* controllerWithInstance(KRModel& model, const std::string& name);
    SCRadioGenresViewController(KRModel& model, std::string name, QObject* parent = nullptr);

    const Value::Array& genres() const { return m_genres; }
    int numberOfRadioStations() const { return int(m_genres.size()); }
    // The chosen station's title while the input has a stream, else the last search.
    QString searchKeyword() const;
    // A non-empty text opens the results of that search.
    void setSearchKeyword(const QString& keyword);
    // Why the last genre fetch failed; empty when it did not.
    QString failure() const { return m_failure; }
    bool loadingGenres() const { return m_loadingGenres; }

    // Opens the stations of the row's genre.
    SCRadioSelectionViewController* openGenre(int row);
    SCRadioSelectionViewController* openSearch(const QString& keyword);
    // Starts a genre fetch (the view's loading does it once).
    void loadGenres();
    // The loading thread's answers, on the main thread: the rows (none keeps them), why
    // a fetch failed, and whether loading is over.
    void genresDidLoad(std::optional<Value::Array> genres, const QString& failure, bool finished);

    // A station: "name" (XML entities decoded) as title, "<br>Kbps - <genre>" as album,
    // "<lc> now listening" as artist unless lc is 0; the URL is filled in later.
    static KRPlayableItem itemWithStation(const Value& station);

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    void didSelectCell(VNTableView*, int row, const Value& name) override;
    bool canEditRow(VNTableView*, VNIndexPath) override { return false; }
    QString titleForFooter(VNTableView*, int section) override;
    void playableItemsViewControllerDidSelectItem(
        KRPlayableItemsViewController* list, const KRPlayableItem& item) override;

protected:
    void viewDidLoad() override;

private:
    SCRadioSelectionViewController* openStations(const QString& title, std::string genreId, std::string keyword);
    bool isDynamicSectionAt(int section) const;
    void reload();

    KRModel& m_model;
    std::string m_name;
    Value::Array m_genres;
    QString m_keyword;
    QString m_failure;
    bool m_loadingGenres = false;
};
