/*
 * Runs the export form. It has four choice rows, each a list of code and title pairs;
 * restoreChoices reads the chosen codes from user defaults and rememberChoices writes them back at
 * each export. exportSession checks the destination and the session, stops the transport, closes
 * the form and detaches it from its parent. renderWhenTakesSaved then waits for saving takes,
 * shows the progress view and starts the render. The render's completion restarts monitoring,
 * removes a failed render's file or calls deliver, then deletes the form. Everything outside the
 * form goes through the Environment's callbacks, which defaultEnvironment binds to the model, the
 * renderer and the desktop.
 */
#include "KRExportViewController.h"

#include "KRExportDelivery.h"
#include "KRModel.h"
#include "KRSessionPackage.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "ModalProgressView.h"
#include "UserDefaults.h"
#include "VNBlockAlertView.h"
#include "VNListViewController.h"
#include "VNNavigationController.h"
#include "VNTemporaryFileURL.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <type_traits>

namespace {

// Packs the four characters with the first in the highest byte; the uint8_t casts keep a character
// above 0x7F from sign-extending into the upper bytes.
constexpr uint32_t fourCC(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
        | uint8_t(code[3]);
}

// A linear search; a key that is not among the choices gives an empty title, so its row shows
// blank.
QString titleOf(const std::vector<std::pair<uint32_t, QString>>& choices, uint32_t key)
{
    for (const auto& [code, title] : choices)
        if (code == key)
            return title;
    return {};
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The key is wider than the codes, so the uint32 code is promoted to int64 before comparing: a
// stored -1 never matches the code 0xFFFFFFFF.
bool isChoice(const std::vector<std::pair<uint32_t, QString>>& choices, int64_t key)
{
    return std::any_of(choices.begin(), choices.end(), [key](const auto& choice) { return choice.first == key; });
}

// The session's title as the user typed it, as the exported file's name: the folder's
// name is an identifier (a UUID while untitled) or a file-safe stem the user never typed.
// Only what a file name cannot hold is replaced: '/', NUL and control characters; a title
// too long for one name is cut on a character boundary, leaving room for " 2.ext".
std::string exportFileStem(const std::optional<std::string>& title)
{
    return KRSessionPackage::safeFileName(
        title.value_or(std::string()), KRExportViewController::tr("Untitled").toStdString(), '_', false);
}

// Keys under which rememberChoices stores each chosen code and restoreChoices reads it back; the
// destination is stored as its enum value, 1 to 3.
constexpr const char* kFormatKey = "ExportOutputFormat";
constexpr const char* kSampleRateKey = "ExportSampleRate";
constexpr const char* kChannelsKey = "ExportChannels";
constexpr const char* kDestinationKey = "ExportDestination";

} // namespace

KRExportViewController::Environment KRExportViewController::defaultEnvironment(KRModel& model)
{
    // Each callback captures the model by reference, so the model must outlive this Environment
    // and every copy of it, including the copy a render's completion holds.
    Environment environment;
    environment.currentSession = [&model] { return model.currentSession(); };
    environment.stopTransportAndLiveMonitoring = [&model] {
        model.stop();
        model.stopLiveMonitoring();
    };
    environment.startLiveMonitoring = [&model] { model.startLiveMonitoring(); };
    environment.takesBeingSaved = [&model] { return model.isSavingTakes(); };
    // A new renderer for each export; the RenderControl's two functions share ownership of it, so
    // progress and cancel stay valid for as long as whoever tracks the render keeps them.
    environment.render = [&model](RenderRequest request, RenderCompletion completion) {
        auto renderer = KRSessionRenderer::create();
        renderer->setGraphSource(std::make_shared<KRFactoryRenderGraphSource>(model));
        renderer->setSession(request.session);
        renderer->setFormat(request.format);
        renderer->setSampleRate(request.sampleRate);
        renderer->setChannels(request.channels);
        renderer->setUrl(request.url);
        renderer->render(std::move(completion));
        return RenderControl { [renderer] { return renderer->progress(); }, [renderer] { renderer->cancel(); } };
    };
    // This export's own overlay: an import or a take's save going on meanwhile has its own.
    auto shown = std::make_shared<QPointer<ModalProgressView>>();
    // The three progress callbacks share one QPointer: showProgress creates and presents a view
    // only when none is alive, so a second label reuses it. The pointer becomes null once the view
    // is destroyed, and after that trackProgress and hideProgress do nothing.
    environment.showProgress = [shown](const QString& label) {
        if (!*shown) {
            *shown = ModalProgressView::progressView();
            (*shown)->presentInRootViewController();
        }
        (*shown)->textLabel()->setText(label);
    };
    environment.trackProgress = [shown](const RenderControl& control) {
        if (*shown)
            (*shown)->trackProgress(control.progress, control.cancel);
    };
    environment.hideProgress = [shown] {
        if (*shown)
            (*shown)->dismiss();
    };
    environment.alert = [](const QString& title, const QString& message, const QString& button) {
        auto* alert = new VNBlockAlertView(title, message, nullptr, button, {});
        alert->show({});
    };
    environment.desktop = DesktopServices::shared();
    // Altered means any rate other than 1 or any cent offset other than 0; loadView reads it once
    // to decide whether to show the note.
    environment.playbackIsAltered = [&model] { return model.playbackRate() != 1.0f || model.playbackCents() != 0.0f; };
    return environment;
}

KRExportViewController* KRExportViewController::controller(Environment environment, QObject* parent)
{
    return new KRExportViewController(std::move(environment), parent);
}

// The lists fix the order the choice lists show, and sample rate 0 is the "Do Not Resample" entry;
// MP3 is the format until restoreChoices, at the end, replaces each default with a stored choice
// where it is valid.
KRExportViewController::KRExportViewController(Environment environment, QObject* parent)
    : VNTableViewController(QStringLiteral("KRExportViewController"), VNTableView::Style::Grouped, parent)
    , m_possibleOutputFormats { { fourCC("MPG3"), "MP3" }, { fourCC("m4af"), "M4A (aac)" },
        { fourCC("caff"), "CAF (Apple Lossless)" }, { fourCC("AIFF"), "AIFF (lpcm)" },
        { fourCC("WAVE"), "WAV (lpcm)" } }
    , m_possibleSampleRates { { 0, tr("Do Not Resample") }, { 8000, tr("8000 Hz") }, { 11025, tr("11025 Hz") },
        { 16000, tr("16000 Hz") }, { 22050, tr("22050 Hz") }, { 32000, tr("32000 Hz") }, { 44100, tr("44100 Hz") },
        { 48000, tr("48000 Hz") }, { 96000, tr("96000 Hz") } }
    , m_possibleChannels { { 1, "Mono" }, { 2, "Stereo" } }
    , m_possibleDestinations { { Documents, tr("Documents") }, { OpenIn, tr("Open In...") }, { Mail, tr("Mail") } }
    , m_outputFormat(fourCC("MPG3"))
    , m_environment(std::move(environment))
{
    setTitle(tr("Export"));
    registerProperty("outputFormat", [this] { return outputFormat(); });
    registerProperty("sampleRate", [this] { return sampleRate(); });
    registerProperty("channels", [this] { return channels(); });
    registerProperty("destination", [this] { return destination(); });
    registerAction("selectOutputFormat:", [this](QObject*) { selectOutputFormat(); });
    registerAction("selectSampleRate:", [this](QObject*) { selectSampleRate(); });
    registerAction("selectChannels:", [this](QObject*) { selectChannels(); });
    registerAction("selectDestination:", [this](QObject*) { selectDestination(); });

    // The actions carry the keys and tooltips, and loadView's buttons only trigger them, so a key
    // press and a click take the same path.
    m_exportAction = new QAction(tr("Export"), this);
    m_exportAction->setObjectName("exportAction");
    m_exportAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_exportAction->setToolTip(tr("Render the session and deliver it (Ctrl+Return)"));
    connect(m_exportAction, &QAction::triggered, this, [this] { exportSession(); });
    m_cancelAction = new QAction(tr("Cancel"), this);
    m_cancelAction->setObjectName("cancelAction");
    m_cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_cancelAction->setToolTip(tr("Close the form without exporting (Esc)"));
    connect(m_cancelAction, &QAction::triggered, this, [this] { cancel(); });
    restoreChoices();
}

void KRExportViewController::setEnvironment(Environment environment)
{
    // Restored again because whether Mail may stay chosen depends on the new environment's
    // desktop.
    m_environment = std::move(environment);
    restoreChoices();
}

void KRExportViewController::restoreChoices()
{
    const UserDefaults& defaults = UserDefaults::standard();
    // A stored value counts only when the key is present and its integer is one of the choices;
    // otherwise the field keeps what it had. For example, a stored sample rate of 12345 is not a
    // choice, so m_sampleRate stays as it was.
    auto restore = [&defaults](const char* key, const auto& choices, auto& field) {
        const Value value = defaults.object(key);
        if (!value.isNull() && isChoice(choices, defaults.integerForKey(key)))
            field = std::remove_reference_t<decltype(field)>(defaults.integerForKey(key));
    };
    restore(kFormatKey, m_possibleOutputFormats, m_outputFormat);
    restore(kSampleRateKey, m_possibleSampleRates, m_sampleRate);
    restore(kChannelsKey, m_possibleChannels, m_channels);
    // Only the destination is reset before restoring, so with no stored value it starts from Mail
    // and then falls back to Documents when the desktop cannot compose mail.
    m_destination = Mail;
    restore(kDestinationKey, m_possibleDestinations, m_destination);
    if (m_destination == Mail && !(m_environment.desktop && m_environment.desktop->canComposeMail()))
        m_destination = Documents;
}

void KRExportViewController::rememberChoices() const
{
    UserDefaults& defaults = UserDefaults::standard();
    // Called only from exportSession once a session exists, so a form closed with Cancel, or an
    // export refused, leaves the stored choices as they were.
    defaults.setInteger(kFormatKey, m_outputFormat);
    defaults.setInteger(kSampleRateKey, m_sampleRate);
    defaults.setInteger(kChannelsKey, m_channels);
    defaults.setInteger(kDestinationKey, m_destination);
}

QWidget* KRExportViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("exportForm");
    root->setAccessibleName(tr("Export"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // The base class's table goes inside a wrapper widget; m_table keeps it so that tableView()
    // answers the table itself rather than the whole form.
    QWidget* table = VNTableViewController::loadView();
    m_table = qobject_cast<VNTableView*>(table);
    table->setParent(root);
    layout->addWidget(table, 1);
    // Decided once, when the view loads: a rate or pitch changed later neither adds nor removes
    // the note.
    if (m_environment.playbackIsAltered && m_environment.playbackIsAltered()) {
        auto* note = new QLabel(tr("The export plays at the session's own speed and pitch: the Playback Rate and "
                                   "Pitch dials change only what you hear."),
            root);
        note->setObjectName("playbackRateNote");
        note->setAccessibleName(note->text());
        note->setWordWrap(true);
        note->setContentsMargins(8, 4, 8, 0);
        layout->addWidget(note);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 4, 8, 8);
    buttons->addWidget(makeActionButton(m_cancelAction, "cancelButton", root));
    buttons->addStretch(1);
    QPushButton* exportButton = makeActionButton(m_exportAction, "exportButton", root);
    exportButton->setDefault(true);
    buttons->addWidget(exportButton);
    layout->addLayout(buttons);
    return root;
}

QPushButton* KRExportViewController::makeActionButton(QAction* action, const char* objectName, QWidget* root)
{
    auto* button = new QPushButton(action->text(), root);
    button->setObjectName(objectName);
    button->setAccessibleName(action->text());
    button->setToolTip(action->toolTip());
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // Adding the action to root lets its shortcut act through root in the context the action sets,
    // not only while the button has focus.
    root->addAction(action);
    return button;
}

// Titles come from the same lists the choice lists show; a code absent from its list shows as an
// empty title.
QString KRExportViewController::outputFormat() const { return titleOf(m_possibleOutputFormats, m_outputFormat); }
QString KRExportViewController::sampleRate() const { return titleOf(m_possibleSampleRates, m_sampleRate); }
QString KRExportViewController::channels() const { return titleOf(m_possibleChannels, m_channels); }
QString KRExportViewController::destination() const { return titleOf(m_possibleDestinations, uint32_t(m_destination)); }

void KRExportViewController::pushChoice(const QString& title, const std::vector<std::pair<uint32_t, QString>>& choices,
    std::function<uint32_t()> current, std::function<void(uint32_t)> choose)
{
    QVariantList items;
    // Stays kNotFound when the current code is not in the list, so no row is marked.
    size_t selected = VNListViewController::kNotFound;
    for (size_t i = 0; i < choices.size(); ++i) {
        items.append(choices[i].second);
        if (choices[i].first == current())
            selected = i;
    }
    // The lambda copies the choices, so a pick maps its index to a code on its own; an index past
    // the end sets nothing but still pops the list.
    auto* list = new VNListViewController(items, [this, choices, choose](VNListViewController*, size_t index) {
        if (index < choices.size())
            choose(choices[index].first);
        // Popping and reloading make the row show the new title as soon as the list closes.
        if (m_navigation)
            m_navigation->popViewController(true);
        if (tableView())
            tableView()->reloadData();
    });
    list->setTitle(title);
    list->setSelectedItemIndex(selected);
    if (m_navigation)
        m_navigation->pushViewController(list, true);
    else
        list->deleteLater();
}

void KRExportViewController::selectOutputFormat()
{
    pushChoice(
        tr("Output Format"), m_possibleOutputFormats, [this] { return m_outputFormat; },
        [this](uint32_t v) { m_outputFormat = v; });
}
void KRExportViewController::selectSampleRate()
{
    pushChoice(
        tr("Sample Rate"), m_possibleSampleRates, [this] { return m_sampleRate; },
        [this](uint32_t v) { m_sampleRate = v; });
}
void KRExportViewController::selectChannels()
{
    pushChoice(
        tr("Channels"), m_possibleChannels, [this] { return m_channels; }, [this](uint32_t v) { m_channels = v; });
}
void KRExportViewController::selectDestination()
{
    pushChoice(
        tr("Destination"), m_possibleDestinations, [this] { return uint32_t(m_destination); },
        [this](uint32_t v) { m_destination = int(v); });
}

void KRExportViewController::cancel() { emit dismissRequested(); }

void KRExportViewController::exportSession()
{
    Environment& env = m_environment;
    // Checked before anything stops or renders, so a mail export with no mail client changes
    // nothing and leaves the form open.
    if (m_destination == Mail && !(env.desktop && env.desktop->canComposeMail())) {
        env.alert(tr("Export Failed"),
            tr("No mail program is set up. Choose one as the desktop's default e-mail application, then export again."),
            tr("OK"));
        return;
    }
    RenderRequest request;
    // A missing currentSession callback counts the same as having no session.
    request.session = env.currentSession ? env.currentSession() : nullptr;
    if (!request.session) {
        env.alert(tr("Rendering failed"), tr("Unknown error occured while processing"), tr("Dismiss"));
        return;
    }
    request.format = m_outputFormat;
    request.sampleRate = m_sampleRate;
    request.channels = m_channels;
    // Renders into a temporary file, which deliver moves or mails and a failed render deletes.
    request.url = VNTemporaryFileURL();
    rememberChoices();
    // Disabled so that a second Export cannot start while this one runs; the completion enables it
    // again.
    m_exportAction->setEnabled(false);
    env.stopTransportAndLiveMonitoring();
    emit dismissRequested();
    // The completion keeps the form alive until the delivery is done; what it needs it
    // holds itself, so that live monitoring restarts and the progress view goes away
    // even if the form has been destroyed meanwhile.
    setParent(nullptr);
    renderWhenTakesSaved(std::move(request));
}

void KRExportViewController::renderWhenTakesSaved(RenderRequest request)
{
    Environment& env = m_environment;
    if (env.takesBeingSaved && env.takesBeingSaved()) {
        // Polls every 50 ms; the timer is tied to this form, so destroying the form stops the
        // polling. Each retry gets its own copy of the request.
        QTimer::singleShot(50, this, [this, request] { renderWhenTakesSaved(request); });
        return;
    }
    // The progress view is up before the render starts, so a render that ends at once
    // can never leave it up after its completion.
    env.showProgress(tr("Rendering..."));
    QPointer<KRExportViewController> self(this);
    const int destination = m_destination;
    // render may call the completion before it returns; the completion sets this flag, and the
    // code after render reads it.
    auto ended = std::make_shared<bool>(false);
    const RenderControl control = env.render(
        request, [self, env, destination, request, ended](bool success, std::optional<Error> error) {
            *ended = true;
            env.hideProgress();
            env.startLiveMonitoring();
            std::filesystem::path delivered;
            // A cancel is recognised from the error alone: the Cocoa domain together with the
            // render-cancelled code.
            const bool cancelled = error && error->domain == kCocoaErrorDomain && error->code == kRenderCancelledError;
            if (!success) {
                // The error_code overload of remove does not throw, and a file that was never
                // created is not reported.
                std::error_code ignored;
                std::filesystem::remove(request.url, ignored);
                // A render the user stopped is what they asked for: nothing to tell.
                if (!cancelled)
                    env.alert(tr("Rendering failed"),
                        error ? q(error->description) : tr("Unknown error occured while processing"), tr("Dismiss"));
            } else {
                delivered = deliver(env, destination, request);
            }
            // The form deletes itself after every finished render, whether it failed or not.
            if (self) {
                self->m_lastExport = delivered;
                self->m_exportAction->setEnabled(true);
                self->deleteLater();
            }
        });
    // A render that ended at once has taken its progress view down already.
    if (!*ended && env.trackProgress)
        env.trackProgress(control);
}

std::filesystem::path KRExportViewController::deliver(
    const Environment& env, int destination, const RenderRequest& request)
{
    // The extension comes from the format code and the stem from the session's own title.
    const std::string extension = KRExportDelivery::pathExtensionForAudioType(request.format);
    const std::string name = exportFileStem(request.session->title());
    Error error;

    if (destination == Mail) {
        // The mail's title falls back to Untitled both when the session has none and when it is
        // empty.
        const std::string title = request.session->title().value_or(tr("Untitled").toStdString());
        KRMailMessage mail = KRExportDelivery::exportMail(
            request.url, title.empty() ? tr("Untitled").toStdString() : title, request.format);
        std::filesystem::path eml;
        // A mail client that does not start is told as a failure.
        auto alert = env.alert;
        auto handedOver = [alert](std::optional<Error> failure) {
            if (failure && alert)
                alert(tr("Export Failed"),
                    tr("The mail application could not be started: %1").arg(q(failure->description)), tr("OK"));
        };
        // Short-circuit: composeMail runs only once the .eml is written, and either failure fills
        // error. The rendered file goes only into the mail, never to Documents.
        if (!mail.writeToTemporaryFile(eml, &error) || !env.desktop->composeMail(eml, &error, handedOver)) {
            env.alert(tr("Export Failed"), q(error.description), tr("OK"));
            return {};
        }
        return eml;
    }

    std::filesystem::path exported;
    // moveToDocuments picks the final name from the stem and the extension and reports it in
    // exported.
    if (!KRExportDelivery::moveToDocuments(request.url, name, extension, exported, &error)) {
        env.alert(tr("Export Failed"),
            tr("The rendered file could not be saved in the Documents folder: %1").arg(q(error.description)), tr("OK"));
        return {};
    }
    if (destination == OpenIn) {
        auto alert = env.alert;
        auto noApplication = [alert] {
            if (alert)
                alert(tr("Open In Failed"),
                    tr("No applications able to open the output format found. Please try another output format"),
                    tr("OK"));
        };
        // A false return and a later failure passed to the callback lead to the same alert; either
        // way the file stays in Documents and its path is returned.
        if (!env.desktop->openFile(exported, &error, [noApplication](std::optional<Error> failure) {
                if (failure)
                    noApplication();
            }))
            noApplication();
        return exported;
    }
    // Only the Documents destination reaches this point.
    env.alert(tr("Export Done"),
        tr("The session was rendered into %1, in the folder %2.")
            .arg(q(exported.filename().string()), q(exported.parent_path().string())),
        tr("OK"));
    return exported;
}
