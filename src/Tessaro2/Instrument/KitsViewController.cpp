/*
 * Lists the sound kits and packages a storage holds, filtered by the search text and sorted, in a
 * table it serves as data source and delegate. The rows are built lazily by kits() and cached
 * until dropRows() clears them after a search, a package change or a storage notification. A
 * preview plays a kit's loops one by one through a PreviewPort. The row index, loop index, a
 * snapshot of the kit and the file playing are kept together and cleared together by stop(). Each
 * finish announced by the port's notification object starts the next loop, wrapping to the first.
 */
#include "KitsViewController.h"

#include "KRPreviewPlayer.h"
#include "KRSoundKitStorage.h"
#include "Log.h"
#include "TextActionView.h"
#include "VNBlockAlertView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace {

// The shared preview player behind the list's previews.
class SharedPreviewPort : public KitsViewController::PreviewPort {
public:
    bool play(const std::string& location, Error* error) override { return player().play(location, error); }
    void stop() override { player().stop(); }
    std::string location() const override { return player().location(); }
    // Its address names the shared player as the sender of finish notifications, so setPreviewPort
    // listens to that player only.
    const void* notificationObject() const override { return &player(); }

private:
    static KRPreviewPlayer& player() { return KRPreviewPlayer::shared(); }
};

bool isPackage(const Value& entry)
{
    const std::string* type = entry["ContentType"].asString();
    return type && *type == "Package";
}

bool isPlayable(const Value& entry) { return !isPackage(entry) && entry.contains("Notes"); }

// A loop's file, when its name stays inside the kit's folder.
std::optional<std::filesystem::path> loopFile(const Value& kit, size_t loop)
{
    const std::string name = kit["Loops"][loop]["FileName"].stringValue();
    const std::filesystem::path file(name);
    // Only a bare file name passes: "kick.wav" becomes <Path>/kick.wav, while "sub/kick.wav",
    // "/kick.wav", "." and ".." are refused.
    if (name.empty() || file.has_parent_path() || file.is_absolute() || name == "." || name == "..")
        return std::nullopt;
    return std::filesystem::path(kit["Path"].stringValue()) / file;
}

} // namespace

KitsViewController* KitsViewController::controllerWithModule(const std::string& module, Completion completion)
{
    auto* list = new KitsViewController(KRSoundKitStorage::storageForModule(module));
    list->setCompletion(std::move(completion));
    return list;
}

KitsViewController::KitsViewController(std::shared_ptr<KRSoundKitStorage> storage, QObject* parent)
    : VNViewController(parent)
    , m_storage(std::move(storage))
{
    setTitle(tr("Sound Kits"));
    setContentSizeForViewInPopover({ 420, 480 });
    setPreviewPort(std::make_unique<SharedPreviewPort>());
    m_storageObserver = NotificationCenter::defaultCenter().addObserver(KRSoundKitStorage::kDidChangeNotification,
        nullptr, [this](const Notification&) { soundKitStorageDidChange(); });
}

KitsViewController::~KitsViewController()
{
    // Stops a preview still playing before the observers go, so the player does not keep sounding
    // after the list is gone.
    stop();
    NotificationCenter::defaultCenter().removeObserver(m_storageObserver);
    NotificationCenter::defaultCenter().removeObserver(m_finishObserver);
}

void KitsViewController::setPreviewPort(std::unique_ptr<PreviewPort> port)
{
    // The old port is stopped before it is dropped; the new port must not be null, since its
    // notification object is read at once.
    stop();
    NotificationCenter::defaultCenter().removeObserver(m_finishObserver);
    m_player = std::move(port);
    m_finishObserver = NotificationCenter::defaultCenter().addObserver(kKRPreviewPlayerDidFinishNotification,
        m_player->notificationObject(), [this](const Notification&) { audioPlayerDidFinishPlaying(); });
}

void KitsViewController::setPackage(std::optional<std::string> package)
{
    m_package = std::move(package);
    dropRows();
}

const Value::Array& KitsViewController::kits()
{
    // Served from the cache until dropRows() clears it.
    if (m_kits)
        return *m_kits;
    Value::Array rows = m_storage->allItemsInPackage(m_package);
    const QString search = m_searchBar ? m_searchBar->text().trimmed() : QString();
    // An empty or all-blank search keeps every item; otherwise only titles containing the text, in
    // any letter case, stay.
    if (!search.isEmpty())
        std::erase_if(rows, [&](const Value& entry) {
            return !QString::fromStdString(entry["Title"].stringValue()).contains(search, Qt::CaseInsensitive);
        });
    // Packages first; titles in character order, so every capital comes before every small letter.
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        // With this byte-by-byte comparison "Zeta" precedes "alpha"; stable_sort keeps the storage
        // order for equal titles.
        if (isPackage(a) != isPackage(b))
            return isPackage(a);
        return a["Title"].stringValue() < b["Title"].stringValue();
    });
    m_kits = std::move(rows);
    return *m_kits;
}

void KitsViewController::dropRows()
{
    m_kits.reset();
    if (m_playingCellIndex == kNotFound)
        return;
    // The preview follows its kit to its new row; a kit no longer listed stops.
    const std::string path = m_playingKit["Path"].stringValue();
    // Rebuilds the rows at once to find where the previewed kit, matched by its path, now stands.
    const Value::Array& rows = kits();
    const auto found = std::find_if(
        rows.begin(), rows.end(), [&](const Value& entry) { return entry["Path"].stringValue() == path; });
    if (found == rows.end())
        stop();
    else
        m_playingCellIndex = size_t(found - rows.begin());
}

bool KitsViewController::startLoop(size_t row, size_t loop)
{
    // The playing row reads the snapshot taken when its preview began, so later loops follow the
    // kit as it was, even if the storage has changed it since.
    const Value& kit = row == m_playingCellIndex ? m_playingKit : kits()[row];
    const auto file = loopFile(kit, loop);
    if (!file) {
        logLine("Kit \"%s\": loop %zu names no file inside its folder", kit["Title"].stringValue().c_str(), loop);
        return false;
    }
    Error error;
    if (!m_player->play(file->string(), &error)) {
        logLine("Can't preview %s: %s", file->c_str(), error.description.c_str());
        return false;
    }
    // Recorded so a finish notification can tell this preview's file from one that another screen
    // started.
    m_playingLocation = file->string();
    return true;
}

bool KitsViewController::play(size_t row)
{
    // A row past the end, or a kit without loops, cannot be previewed.
    if (row >= kits().size() || kits()[row]["Loops"].size() == 0)
        return false;
    const size_t before = m_playingCellIndex;
    m_playingCellIndex = kNotFound; // the row's own entry, not the one of an earlier preview
    if (!startLoop(row, 0)) {
        // On failure the earlier preview's row index is put back unchanged.
        m_playingCellIndex = before;
        return false;
    }
    m_playingKit = kits()[row];
    m_playingNoteIndex = 0;
    m_playingCellIndex = row;
    // The earlier row is redrawn as stopped when the preview moves to another row.
    if (before != kNotFound && before != row)
        reloadRow(before);
    reloadRow(row);
    return true;
}

void KitsViewController::stop()
{
    // With nothing previewed this returns at once, so repeated calls do nothing.
    if (m_playingCellIndex == kNotFound)
        return;
    if (m_player)
        m_player->stop();
    const size_t row = m_playingCellIndex;
    // Cleared before reloadRow so that the old row's cell shows as stopped.
    m_playingCellIndex = kNotFound;
    m_playingNoteIndex = kNotFound;
    m_playingKit = Value();
    m_playingLocation.clear();
    reloadRow(row);
}

void KitsViewController::audioPlayerDidFinishPlaying()
{
    if (m_playingCellIndex == kNotFound)
        return;
    const std::string now = m_player->location();
    // An empty location, or the same file, means this preview's own loop ended.
    if (!now.empty() && now != m_playingLocation) {
        // Another screen's preview took the player over: this one is over.
        m_playingLocation.clear();
        const size_t row = m_playingCellIndex;
        // The player is not stopped here, because it now plays the other screen's preview.
        m_playingCellIndex = m_playingNoteIndex = kNotFound;
        m_playingKit = Value();
        reloadRow(row);
        return;
    }
    const size_t loops = m_playingKit["Loops"].size();
    // The loop index wraps: with 3 loops, loop 2 finishing starts loop 0; a kit with no loops asks
    // for loop 0.
    const size_t next = loops ? (m_playingNoteIndex + 1) % loops : 0;
    if (!startLoop(m_playingCellIndex, next)) {
        // A loop that cannot start ends the whole preview.
        stop();
        return;
    }
    m_playingNoteIndex = next;
}

void KitsViewController::reloadRow(size_t row)
{
    // Does nothing before the view is loaded or for a row the table no longer has; only the cell's
    // playing state is refreshed, not its other content.
    if (!isViewLoaded() || !m_table || row >= size_t(m_table->numberOfRows(0)))
        return;
    if (auto* cell = dynamic_cast<KitCellView*>(m_table->cellForRow({ 0, int(row) })))
        cell->setPlaying(row == m_playingCellIndex);
}

void KitsViewController::searchBarTextDidChange(const QString&)
{
    // The cache is dropped before reloadData so the table reads rows built with the new text.
    dropRows();
    if (m_table)
        m_table->reloadData();
}

void KitsViewController::soundKitStorageDidChange()
{
    dropRows();
    if (m_table)
        m_table->reloadData();
}

void KitsViewController::add()
{
    auto* alert = new TextActionView(tr("New Sound Kit"), QString(), this, tr("Cancel"), { tr("Create") });
    alert->show();
}

void KitsViewController::alertViewDidDismissWithButtonIndex(VNAlertView* alert, int index)
{
    // The cast takes the alert to be the TextActionView that add() shows.
    auto* text = static_cast<TextActionView*>(alert);
    // Index 1 is the Create button; any other button adds nothing.
    if (index != 1)
        return;
    const QString title = text->textField()->text().trimmed();
    if (title.isEmpty())
        return;
    if (!m_storage->addKitWithTitle(title.toStdString()))
        VNBlockAlertView::showError(Error::cocoa(-1, tr("The sound kit could not be created.").toStdString()));
}

int KitsViewController::numberOfRows(VNTableView*, int) { return int(kits().size()); }

VNTableViewCell* KitsViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    auto* cell = dynamic_cast<KitCellView*>(table->dequeueReusableCell(KitCellView::identifier()));
    // With no reusable cell, a new one is made for the row.
    if (!cell)
        cell = new KitCellView;
    const Value& entry = kits()[size_t(indexPath.row)];
    const bool playable = isPlayable(entry);
    cell->textLabel()->setText(QString::fromStdString(entry["Title"].stringValue()));
    // A kit that cannot be played reads greyed, as a disabled control does.
    QPalette palette = cell->textLabel()->palette();
    palette.setColor(QPalette::WindowText,
        cell->palette().color(playable ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    cell->textLabel()->setPalette(palette);
    // The smaller second label holds the author.
    cell->durationTextLabel()->setText(QString::fromStdString(entry["Author"].stringValue()));
    cell->detailTextLabel()->clear();
    // The button is enabled only for a playable kit with at least one loop.
    cell->setPreviewable(playable && entry["Loops"].size() > 0);
    cell->setPlaying(size_t(indexPath.row) == m_playingCellIndex);
    cell->setAccessibleName(QString::fromStdString(entry["Title"].stringValue()));
    cell->setToolTip(playable ? tr("Choose this kit") : tr("This kit has no sounds to play yet"));
    // Lays the cell out at once so positions and a selected row's bold title match the new
    // content.
    cell->layoutSubviews();
    return cell;
}

bool KitsViewController::canEditRow(VNTableView*, VNIndexPath indexPath)
{
    const Value::Array& rows = kits();
    // Rows past the end, preinstalled kits and packages cannot be deleted.
    return size_t(indexPath.row) < rows.size() && !rows[size_t(indexPath.row)]["Preinstalled"].boolValue()
        && !isPackage(rows[size_t(indexPath.row)]);
}

QString KitsViewController::titleForDeleteConfirmationButton(VNTableView*, VNIndexPath) { return tr("Delete Kit"); }

QString KitsViewController::messageForDeleteConfirmation(VNTableView*, VNIndexPath indexPath)
{
    const Value::Array& rows = kits();
    const size_t row = size_t(indexPath.row);
    return tr("The sound kit \u201c%1\u201d and its sounds will be deleted. This cannot be undone.")
        .arg(row < rows.size() ? QString::fromStdString(rows[row]["Title"].stringValue()) : QString());
}

void KitsViewController::commitDelete(VNTableView*, VNIndexPath indexPath)
{
    const size_t row = size_t(indexPath.row);
    if (row >= kits().size())
        return;
    const std::string identifier = kits()[row]["SoundKitIdentifier"].stringValue();
    // A previewed kit is stopped before the storage deletes it.
    if (row == m_playingCellIndex)
        stop();
    // The registry announces the deletion; the rows follow it.
    if (!m_storage->deleteSoundKit(identifier))
        VNBlockAlertView::showError(Error::cocoa(-1, tr("The sound kit could not be deleted.").toStdString()));
}

void KitsViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    const size_t row = size_t(indexPath.row);
    // Packages, kits without notes, rows past the end and a missing completion choose nothing.
    if (row >= kits().size() || !isPlayable(kits()[row]) || !m_completion)
        return;
    // Copied so the kit handed on stays valid even if the completion causes the rows to be
    // rebuilt.
    const Value kit = kits()[row];
    m_completion(kit);
}

bool KitsViewController::tableViewShouldStartPlayingAtIndexPath(VNTableView*, VNIndexPath indexPath)
{
    // Stopping first makes play() see no earlier preview, and redraws the old row as stopped.
    stop();
    return play(size_t(indexPath.row));
}

void KitsViewController::tableViewDidStopPlayingAtIndexPath(VNTableView*, VNIndexPath) { stop(); }

void KitsViewController::tableViewShouldAddSoundKit(VNTableView*) { add(); }

void KitsViewController::viewWillDisappear(bool animated)
{
    VNViewController::viewWillDisappear(animated);
    // A hidden list stops its preview.
    stop();
}

QWidget* KitsViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("kitsScreen");
    root->setAccessibleName(tr("Sound Kits"));
    root->setAutoFillBackground(true);

    auto* header = new QHBoxLayout;
    auto* back = new QToolButton(root);
    back->setObjectName("backButton");
    back->setText(tr("Back"));
    back->setAccessibleName(tr("Back"));
    back->setToolTip(tr("Close the list without choosing a kit"));
    // Back closes the list without calling the completion.
    connect(back, &QToolButton::clicked, this, [this] { dismissViewController(true); });
    auto* title = new QLabel(this->title(), root);
    title->setObjectName("titleLabel");
    auto* addButton = new QToolButton(root);
    addButton->setObjectName("addButton");
    addButton->setText(QStringLiteral("+"));
    addButton->setAccessibleName(tr("New Sound Kit"));
    addButton->setToolTip(tr("Make a new, empty sound kit"));
    connect(addButton, &QToolButton::clicked, this, [this] { add(); });
    header->addWidget(back);
    header->addWidget(title, 1, Qt::AlignCenter);
    header->addWidget(addButton);

    m_searchBar = new QLineEdit(root);
    m_searchBar->setObjectName("searchBar");
    m_searchBar->setAccessibleName(tr("Search kits"));
    m_searchBar->setPlaceholderText(tr("Search"));
    m_searchBar->setClearButtonEnabled(true);
    connect(m_searchBar, &QLineEdit::textChanged, this, [this](const QString& text) { searchBarTextDidChange(text); });

    m_table = new VNTableView(VNTableView::Style::Plain, root);
    m_table->setObjectName("kitsTable");
    m_table->setAccessibleName(tr("Kits"));
    m_table->setRowHeight(kRowHeight);
    m_table->setDataSource(this);
    m_table->setDelegate(this);

    auto* column = new QVBoxLayout(root);
    column->addLayout(header);
    column->addWidget(m_searchBar);
    column->addWidget(m_table, 1);
    const QSizeF size = contentSizeForViewInPopover();
    // The view starts at the popover's content size.
    root->resize(int(size.width()), int(size.height()));
    return root;
}

QWidget* KitsViewController::keyboardTarget()
{
    // Loads the view if needed, so the search field exists before it is returned.
    view();
    return m_searchBar;
}

void KitsViewController::viewDidLoad()
{
    // Rows are rebuilt once the search field exists, so the search text is taken into account.
    dropRows();
    m_table->reloadData();
}
