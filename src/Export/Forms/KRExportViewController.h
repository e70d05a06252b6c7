#pragma once

// The export form: format, sample rate, channels and destination of the current
// session's export, and the export itself. Export stops the transport and live
// monitoring, waits for the takes the stop saves, renders under "Rendering..." (with how far it is, and a Cancel that
// stops it and tells nothing more), restarts live monitoring, then delivers: Documents (a new name, never over another
// file), Open In (moved to Documents and opened with the desktop's default application) or Mail (an .eml handed to the
// mail client). A render or a delivery that fails is reported as such, never followed by "Export Done".
//
// A new form starts from the choices of the last export (user defaults), and never
// from Mail on a desktop with no mail client: Documents stands in for it.
//
// What it reaches outside the form goes through an Environment, so that tests render
// and deliver without a model, a sound device or a desktop. Main thread only.

#include "DesktopServices.h"
#include "Error.h"
#include "VNNavigationController.h"
#include "VNTableViewController.h"

#include <QAction>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class KRModel;
class KRSoundSession;
class QPushButton;

class KRExportViewController : public VNTableViewController {
    Q_OBJECT
public:
    enum Destination : int { Documents = 1, OpenIn = 2, Mail = 3 };

    struct RenderRequest {
        std::shared_ptr<KRSoundSession> session;
        uint32_t format = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 2;
        std::filesystem::path url;
    };
    using RenderCompletion = std::function<void(bool success, std::optional<Error> error)>;
    // How far a render is (0 to 1) and how to stop it, from any thread; either may be
    // empty. A stopped render completes with the cancelled error, which nobody is told of.
    struct RenderControl {
        std::function<double()> progress;
        std::function<void()> cancel;
    };
    struct Environment {
        std::function<std::shared_ptr<KRSoundSession>()> currentSession;
        std::function<void()> stopTransportAndLiveMonitoring;
        std::function<void()> startLiveMonitoring;
        // Whether takes a stop handed over are still being written into the session.
        std::function<bool()> takesBeingSaved;
        std::function<RenderControl(RenderRequest, RenderCompletion)> render;
        std::function<void(const QString& label)> showProgress;
        // Gives the progress view shown the render's share done and a Cancel.
        std::function<void(const RenderControl& control)> trackProgress;
        std::function<void()> hideProgress;
        std::function<void(const QString& title, const QString& message, const QString& button)> alert;
        std::shared_ptr<DesktopServices> desktop;
        // Whether the playback rate or pitch is away from the session's own.
        std::function<bool()> playbackIsAltered;
    };
    // The given model, the session renderer, the modal progress view, alerts and xdg-open.
    static Environment defaultEnvironment(KRModel& model);

    static KRExportViewController* controller(Environment environment, QObject* parent = nullptr);
    explicit KRExportViewController(Environment environment, QObject* parent = nullptr);
    void setEnvironment(Environment environment);
    // The stack the choice lists are pushed onto (the presenter's).
    void setNavigationController(VNNavigationController* navigation) { m_navigation = navigation; }

    // The choices, in the order the lists show them: code -> title.
    const std::vector<std::pair<uint32_t, QString>>& possibleOutputFormats() const { return m_possibleOutputFormats; }
    const std::vector<std::pair<uint32_t, QString>>& possibleSampleRates() const { return m_possibleSampleRates; }
    const std::vector<std::pair<uint32_t, QString>>& possibleChannels() const { return m_possibleChannels; }
    const std::vector<std::pair<uint32_t, QString>>& possibleDestinations() const { return m_possibleDestinations; }

    // The chosen codes.
    uint32_t outputFormatCode() const { return m_outputFormat; }
    uint32_t sampleRateValue() const { return m_sampleRate; }
    uint32_t channelCount() const { return m_channels; }
    int destinationValue() const { return m_destination; }
    void setOutputFormatCode(uint32_t code) { m_outputFormat = code; }
    void setSampleRateValue(uint32_t rate) { m_sampleRate = rate; }
    void setChannelCount(uint32_t count) { m_channels = count; }
    void setDestinationValue(int destination) { m_destination = destination; }

    // The titles the rows show.
    QString outputFormat() const;
    QString sampleRate() const;
    QString channels() const;
    QString destination() const;

    // Pushes the choice list of each row; picking a row sets the choice and pops it.
    void selectOutputFormat();
    void selectSampleRate();
    void selectChannels();
    void selectDestination();

    // Export: render, then deliver (see above). Cancel: closes the form.
    void exportSession();
    void cancel();
    QAction* exportAction() const { return m_exportAction; }
    QAction* cancelAction() const { return m_cancelAction; }

    // A push button in `root` that triggers `action` (and carries its key in root),
    // named for tests and screen readers after the action.
    static QPushButton* makeActionButton(QAction* action, const char* objectName, QWidget* root);

    // Where the last export went (Documents and Open In), or the mail made for it.
    const std::filesystem::path& lastExport() const { return m_lastExport; }

    // The table inside the form's view (which adds the button row around it).
    VNTableView* tableView() override
    {
        view();
        return m_table;
    }

signals:
    // The form asks its presenter to close it.
    void dismissRequested();

protected:
    QWidget* loadView() override;

private:
    // Renders once the takes the stop handed over are in the session: the render reads
    // them, and their save's own progress view must be gone before the render's shows.
    void renderWhenTakesSaved(RenderRequest request);
    void pushChoice(const QString& title, const std::vector<std::pair<uint32_t, QString>>& choices,
        std::function<uint32_t()> current, std::function<void(uint32_t)> choose);
    // The last export's choices, where they are still choices; Mail only with a mail client.
    void restoreChoices();
    void rememberChoices() const;
    // Moves or mails the rendered file; answers where it went (empty after a failure, which it reports).
    static std::filesystem::path deliver(const Environment& env, int destination, const RenderRequest& request);

    std::vector<std::pair<uint32_t, QString>> m_possibleOutputFormats;
    std::vector<std::pair<uint32_t, QString>> m_possibleSampleRates;
    std::vector<std::pair<uint32_t, QString>> m_possibleChannels;
    std::vector<std::pair<uint32_t, QString>> m_possibleDestinations;
    uint32_t m_outputFormat;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 2;
    int m_destination = Mail;
    Environment m_environment;
    QPointer<VNNavigationController> m_navigation;
    QPointer<VNTableView> m_table;
    QAction* m_exportAction = nullptr;
    QAction* m_cancelAction = nullptr;
    std::filesystem::path m_lastExport;
};
