/*
 * The "New Session" form's controller. Text fields and tempo are bound through registerProperty
 * getters and setters, while rate, format and signature change only through choice lists whose
 * index is looked up in the constant tables. create refuses a blank name, then makes the session
 * either at once or, when one is open, inside the callback of closing it. makeSession takes a new
 * session from the manager, moves it into a folder named for its title, applies the settings,
 * writes it and makes it current with the undo history cleared. On first launch Cancel is
 * disabled, and cancel instead queues a close of the root window.
 */
#include "KRNewSessionViewController.h"

#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRUndo.h"
#include "Log.h"
#include "VNBlockAlertView.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace {

// Each table's order matches the labels its select method passes to pushChoice, so a list index is
// also a table index; 96000 is labelled "96 KHz".
constexpr uint32_t kRates[] = { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000 };
constexpr int32_t kFormats[] = { 16, 24, 32 };
constexpr KRTimeSignature kSignatures[] = { { 2, 4 }, { 3, 4 }, { 4, 4 } };

void showCantCreate(const QString& message)
{
    auto* alert = new VNBlockAlertView(QObject::tr("Can't Create Session"), message, nullptr, QObject::tr("OK"), {});
    alert->setObjectName("cantCreateSessionAlert");
    alert->show(nullptr);
}

} // namespace

KRNewSessionViewController::KRNewSessionViewController(KRModel& model, QObject* parent)
    : KRSessionController(model, "KRNewSessionViewController", parent)
{
    setTitle(tr("New Session"));
    registerProperty(
        "sessionName", [this] { return m_sessionName; }, [this](const QVariant& v) { m_sessionName = v.toString(); });
    registerProperty(
        "genre", [this] { return m_genre; }, [this](const QVariant& v) { m_genre = v.toString(); });
    registerProperty(
        "author", [this] { return m_author; }, [this](const QVariant& v) { m_author = v.toString(); });
    registerProperty(
        "tempo", [this] { return m_tempo; }, [this](const QVariant& v) { setTempo(v.toDouble()); });
    // Read-only here: these three change only through the select methods.
    registerProperty("sampleRate", [this] { return QString::number(m_sampleRate); });
    registerProperty("sampleFormat", [this] { return sampleFormatText(m_sampleFormat); });
    registerProperty(
        "timeSignature", [this] { return QString("%1/%2").arg(m_timeSignature.beats).arg(m_timeSignature.duration); });
    registerAction("selectSampleRate:", [this](QObject*) { selectSampleRate(); });
    registerAction("selectSampleFormat:", [this](QObject*) { selectSampleFormat(); });
    registerAction("selectTimeSignature:", [this](QObject*) { selectTimeSignature(); });
    registerAction("create:", [this](QObject*) { create(); });
    registerAction("cancel:", [this](QObject*) { cancel(); });
}

// A value that is not finite leaves the tempo as it was. Otherwise it is clamped, then truncated:
// 130.7 becomes 130, and anything above the maximum becomes the maximum.
void KRNewSessionViewController::setTempo(double tempo)
{
    if (std::isfinite(tempo))
        m_tempo = std::trunc(std::clamp(tempo, kKRMinimumTempo, kKRMaximumTempo));
}

QString KRNewSessionViewController::sampleFormatText(int32_t format)
{
    // 8 has a label although kFormats never offers it; 32 is shown as "float".
    switch (format) {
    case 8:
        return tr("8bit");
    case 16:
        return tr("16bit");
    case 24:
        return tr("24bit");
    case 32:
        return tr("float");
    default:
        return tr("Unknown");
    }
}

void KRNewSessionViewController::viewDidLoad()
{
    KRSessionController::viewDidLoad();
    KRModel& model = this->model();
    // The first launch cannot leave the form without a session.
    if (model.isFirstSession()) {
        // The model's first-session flag is cleared as soon as this form loads, so only this one
        // form cannot be cancelled.
        m_canCancel = false;
        model.setIsFirstSession(false);
    }
}

VNTableViewCell* KRNewSessionViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = KRSessionController::cellForRow(table, indexPath);
    if (informationForCellAtIndexPath(indexPath)["action"].stringValue() == "cancel:") {
        cell->setEnabled(m_canCancel);
        cell->setToolTip(m_canCancel ? QString() : tr("A first session must be created"));
    }
    return cell;
}

void KRNewSessionViewController::pushChoice(
    const QString& title, const QStringList& items, size_t selected, std::function<void(size_t)> chosen)
{
    QVariantList values;
    for (const QString& item : items)
        values << item;
    // After a choice the list pops itself, and the form's table is reloaded so its rows show the
    // new value; the reload is skipped when the form's view was never loaded.
    auto* list = new VNListViewController(values, [this, chosen](VNListViewController* shown, size_t index) {
        chosen(index);
        if (auto* navigation = qobject_cast<VNNavigationController*>(shown->parent()))
            navigation->popViewController(true);
        if (isViewLoaded())
            tableView()->reloadData();
    });
    list->setTitle(title);
    list->setObjectName(title);
    list->setSelectedItemIndex(selected);
    // The list is shown only when the form sits in a navigation controller.
    if (auto* navigation = qobject_cast<VNNavigationController*>(parent()))
        navigation->pushViewController(list, true);
}

namespace {

// Returns kNotFound when the current value is not in the table, for example a rate set some other
// way.
template <class T, size_t N> size_t indexOf(const T (&values)[N], const T& value)
{
    for (size_t i = 0; i < N; ++i)
        if (values[i] == value)
            return i;
    return VNListViewController::kNotFound;
}

} // namespace

void KRNewSessionViewController::selectSampleRate()
{
    pushChoice(tr("Sample Rate"),
        { "8000 Hz", "11025 Hz", "16000 Hz", "22050 Hz", "32000 Hz", "44100 Hz", "48000 Hz", "96 KHz" },
        indexOf(kRates, m_sampleRate), [this](size_t index) { m_sampleRate = kRates[index]; });
}

void KRNewSessionViewController::selectSampleFormat()
{
    pushChoice(tr("Sample Format"), { "16 bit signed", "24 bit signed", "float (32 bit)" },
        indexOf(kFormats, m_sampleFormat), [this](size_t index) { m_sampleFormat = kFormats[index]; });
}

void KRNewSessionViewController::selectTimeSignature()
{
    pushChoice(tr("Time Signature"), { "2/4", "3/4", "4/4" }, indexOf(kSignatures, m_timeSignature),
        [this](size_t index) { m_timeSignature = kSignatures[index]; });
}

bool KRNewSessionViewController::create()
{
    // What the fields hold counts, Return pressed or not.
    if (isViewLoaded())
        tableView()->endEditing();
    // A name of only whitespace counts as blank.
    if (m_sessionName.trimmed().isEmpty()) {
        showCantCreate(tr("Please specify name of session"));
        return false;
    }
    KRModel& model = this->model();
    // The settings are copied now because the close below may finish after this form is gone.
    const Settings chosen = settings();
    const void* poster = this;
    if (!model.currentSession()) {
        makeSession(model, chosen, poster);
        dismissFormSheet(this);
        return true;
    }
    // The form stays until the current session is closed: when the user keeps it (or it
    // cannot be saved) the form is still there to try again or cancel.
    QPointer<KRNewSessionViewController> self(this);
    // The form stays when closing failed and the session is still open, and the error is shown
    // unless the user cancelled. A failure that still leaves no session goes on to make the new
    // one. self guards the dismissal.
    closeSession(model.currentSession(), [&model, self, chosen, poster](bool success, const Error& error) {
        if (!success && model.currentSession()) {
            if (!isCancelledByUser(error))
                VNBlockAlertView::showError(error);
            return;
        }
        makeSession(model, chosen, poster);
        if (self)
            dismissFormSheet(self);
    });
    return true;
}

KRNewSessionViewController::Settings KRNewSessionViewController::settings() const
{
    return { m_sessionName, m_genre, m_author, m_tempo, m_sampleRate, m_sampleFormat, m_timeSignature };
}

bool KRNewSessionViewController::makeSession(KRModel& model, const Settings& settings, const void* poster)
{
    KRSessionManager& manager = model.sessionManager();
    // The manager's new session starts in its own folder, its url, which is kept in autosaved.
    std::shared_ptr<KRSoundSession> session
        = manager.createSessionWithSampleRate(settings.sampleRate, settings.sampleFormat);
    if (!session) {
        showCantCreate(tr("The session's folder could not be made."));
        // Each failure path makes a fresh session when none is current, so the model is never left
        // without one.
        if (!model.currentSession())
            makeFreshSession(model);
        return false;
    }
    const std::string title = settings.name.toStdString();
    const fs::path autosaved = session->url();
    const fs::path folder = manager.recommendedURLForTitle(title);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        const std::string reason = ec.message();
        logLine("Can't create the session folder %s: %s", folder.c_str(), reason.c_str());
        // The manager's folder is removed so the failed attempt leaves nothing behind; ec is
        // reused and its result ignored.
        fs::remove_all(autosaved, ec);
        showCantCreate(QString::fromStdString(reason));
        if (!model.currentSession())
            makeFreshSession(model);
        return false;
    }
    session->setTitle(title);
    session->setUrl(folder);
    session->setTempo(settings.tempo);
    if (!settings.genre.isEmpty())
        session->setGenre(settings.genre.toStdString());
    if (!settings.author.isEmpty())
        session->setAuthor(settings.author.toStdString());
    session->setTimeSignature(settings.timeSignature);
    // The untitled folder the manager made is not the session's any more.
    fs::remove_all(autosaved, ec);
    // Written at once, so the new folder is a session the list can show.
    Error error;
    // A failed write is only logged; the session is still made current.
    if (!manager.flushSession(*session, &error))
        logLine("Can't write the new session: %s", error.description.c_str());
    // The history was the previous session's; making this one registers nothing.
    const std::shared_ptr<UndoManager>& undo = model.undo().undoManager();
    // Registration stays off until after the default track is added, so neither switching sessions
    // nor that track can be undone.
    undo->disableUndoRegistration();
    undo->removeAllActions();
    model.setCurrentSession(session);
    manager.addDefaultTrack();
    undo->enableUndoRegistration();
    // The new folder is marked to be skipped by backup.
    KRUndo::addSkipBackupAttributeToItemAtURL(folder);
    model.notificationCenter().post(KRNewSessionCreatedNotification, poster);
    return true;
}

void KRNewSessionViewController::cancel()
{
    // When cancelling is allowed, the form is dismissed and nothing else happens.
    if (m_canCancel) {
        dismissFormSheet(this);
        return;
    }
    // The first launch's form: without a session there is nothing to go back to, and nothing
    // made yet to lose. Closing it (its close button) closes the window, which quits.
    if (VNViewController* root = VNViewController::rootViewController(); root && root->isViewLoaded())
        QMetaObject::invokeMethod(root->view()->window(), &QWidget::close, Qt::QueuedConnection);
}
