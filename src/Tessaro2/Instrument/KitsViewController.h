#pragma once

// The sound kits of one content module: searched by title, packages first and then
// kits in character order of their titles, each previewed by playing its loops one
// after another, round and round, until stopped; a kit that is not preinstalled can be
// deleted, a new one asked for, and a playable kit chosen (handed to the completion).
// The rows follow "SoundKitStorage.didChange". Main thread only.

#include "AddSoundKitCell.h"
#include "Error.h"
#include "KitCellView.h"
#include "NotificationCenter.h"
#include "VNAlertViewDelegate.h"
#include "VNTableView.h"
#include "VNViewController.h"
#include "Value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class KRSoundKitStorage;
class QLineEdit;

class KitsViewController : public VNViewController,
                           public VNTableViewDataSource,
                           public VNTableViewDelegate,
                           public KitCellViewDelegate,
                           public AddSoundKitCellDelegate,
                           public VNAlertViewDelegate {
    Q_OBJECT
public:
    using Completion = std::function<void(const Value& kit)>;
    static constexpr size_t kNotFound = size_t(PTRDIFF_MAX);
    static constexpr double kRowHeight = 70;

    // What previews play through: the shared preview player, or a stand-in. A finished
    // preview is announced by "PreviewPlayer.didFinish" with `notificationObject()`.
    class PreviewPort {
    public:
        virtual ~PreviewPort() = default;
        virtual bool play(const std::string& location, Error* error) = 0;
        virtual void stop() = 0;
        // What plays now; empty when nothing does.
        virtual std::string location() const = 0;
        virtual const void* notificationObject() const = 0;
    };

    // The registry of `module` and the shared preview player.
    static KitsViewController* controllerWithModule(const std::string& module, Completion completion);
    explicit KitsViewController(std::shared_ptr<KRSoundKitStorage> storage, QObject* parent = nullptr);
    ~KitsViewController() override;

    void setCompletion(Completion completion) { m_completion = std::move(completion); }
    void setPreviewPort(std::unique_ptr<PreviewPort> port);
    // The identifier of the package whose kits are listed; none: the top-level items.
    void setPackage(std::optional<std::string> package);

    // The rows, rebuilt after a search or a registry change.
    const Value::Array& kits();

    // Previews.
    bool play(size_t row);
    void stop();
    size_t playingCellIndex() const { return m_playingCellIndex; }
    size_t playingNoteIndex() const { return m_playingNoteIndex; }
    // The loop playing ended: the next one of the same kit starts.
    void audioPlayerDidFinishPlaying();

    // Search (the text as typed; blanks around it do not count).
    void searchBarTextDidChange(const QString& text);
    QLineEdit* searchBar() const { return m_searchBar; }
    VNTableView* tableView() const { return m_table; }

    // "New Sound Kit": asks for a title; Create adds a kit with the trimmed title.
    void add();
    void soundKitStorageDidChange();

    // Table.
    int numberOfRows(VNTableView* table, int section) override;
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;
    bool canEditRow(VNTableView* table, VNIndexPath indexPath) override;
    QString titleForDeleteConfirmationButton(VNTableView*, VNIndexPath) override;
    QString messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath) override;
    void commitDelete(VNTableView* table, VNIndexPath indexPath) override;
    double heightForRow(VNTableView*, VNIndexPath) override { return kRowHeight; }
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;
    bool tableViewShouldStartPlayingAtIndexPath(VNTableView* table, VNIndexPath indexPath) override;
    void tableViewDidStopPlayingAtIndexPath(VNTableView* table, VNIndexPath indexPath) override;
    void tableViewShouldAddSoundKit(VNTableView* table) override;
    void alertViewDidDismissWithButtonIndex(VNAlertView* alert, int index) override;

    void viewWillDisappear(bool animated) override;

protected:
    QWidget* loadView() override;
    // Shown, the list's keyboard is the search's.
    QWidget* keyboardTarget() override;
    void viewDidLoad() override;

private:
    // Starts loop `loop` of the kit at `row`; false when it cannot be played.
    bool startLoop(size_t row, size_t loop);
    void reloadRow(size_t row);
    void dropRows();

    std::shared_ptr<KRSoundKitStorage> m_storage;
    Completion m_completion;
    std::optional<std::string> m_package;
    std::optional<Value::Array> m_kits;
    std::unique_ptr<PreviewPort> m_player;
    Value m_playingKit; // the kit previewed, as it was when its preview started
    std::string m_playingLocation;
    size_t m_playingCellIndex = kNotFound;
    size_t m_playingNoteIndex = kNotFound;
    NotificationCenter::Token m_storageObserver;
    NotificationCenter::Token m_finishObserver;

    QLineEdit* m_searchBar = nullptr;
    VNTableView* m_table = nullptr;
};
