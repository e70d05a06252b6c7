/*
 * Adds what a track needs to the bus channel strip: a record-arm button, AUDIO and MIDI signs, a
 * title label, input display and the rename alert. track() downcasts the shared bus, and every
 * method checks for a null track; that null case is also how the empty strip behaves. viewDidLoad
 * builds its own widgets, runs the base setup, then fills the widgets from the track.
 * trackParametersDidChange refreshes the input text and arm state. Input names are looked up first
 * among the model's inputs, then among its effects.
 */
#include "KRTrackViewController.h"

#include "KRControlAccess.h"
#include "KRScreenRegistry.h"

#include "KRModel.h"
#include "KRSoundTrack.h"
#include "VNAudioSession.h"
#include "VNBlockAlertView.h"
#include "VNButton.h"

#include <QLabel>
#include <QLineEdit>

namespace {

// The input given to an armed mono track that has none; rec also compares against it to decide
// whether to apply the headphone rule.
constexpr const char* kMicInput = "mic";

// Small bold centred label whose enabled and disabled colours differ, so setEnabled alone shows
// whether that kind applies.
QLabel* makeSign(QWidget* parent, const QRect& frame, const QString& text, const QString& objectName)
{
    auto* sign = new QLabel(text, parent);
    sign->setObjectName(objectName);
    sign->setGeometry(frame);
    sign->setAlignment(Qt::AlignCenter);
    QFont font = sign->font();
    font.setPointSize(8);
    font.setBold(true);
    sign->setFont(font);
    QPalette palette = sign->palette();
    palette.setColor(QPalette::WindowText, QColor(0x9c, 0xd0, 0x70));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x48, 0x4c, 0x52));
    sign->setPalette(palette);
    return sign;
}

} // namespace

KRTrackViewController* KRTrackViewController::controllerWithTrack(KRModel& model, std::shared_ptr<KRSoundTrack> track)
{
    return new KRTrackViewController(model, std::move(track));
}

KRTrackViewController::KRTrackViewController(KRModel& model, std::shared_ptr<KRSoundTrack> track, QObject* parent)
    : KRBusViewController(model, std::move(track), parent)
{
}

std::shared_ptr<KRSoundTrack> KRTrackViewController::track() const
{
    // The result is null when m_bus is null or is not a KRSoundTrack.
    return std::dynamic_pointer_cast<KRSoundTrack>(m_bus);
}

void KRTrackViewController::viewDidLoad()
{
    QWidget* view = this->view();
    const int w = kWidth;
    // Positions are fixed offsets in a strip kWidth wide.
    m_recButton = makeStripButton(view, QRect(6, 250, w - 12, 24), tr("REC"), QColor(0xe0, 0x40, 0x40));
    KRMakePressable(m_recButton, "recButton", tr("Record arm"));
    m_recButton->setToolTip(tr("Arm for recording"));
    m_recButton->addTarget([this](VNControl*, unsigned) { rec(); }, VNControl::TouchUpInside);
    m_audioSign = makeSign(view, QRect(6, 554, w / 2 - 8, 16), tr("AUDIO"), "audioSign");
    // The two signs split the width into halves: for a width of 80, AUDIO spans x 6 to 38 and MIDI
    // spans x 42 to 74.
    m_musicSign = makeSign(view, QRect(w / 2 + 2, 554, w / 2 - 8, 16), tr("MIDI"), "musicSign");
    m_lblTrackTitle = new QLabel(view);
    m_lblTrackTitle->setObjectName("lblTrackTitle");
    m_lblTrackTitle->setGeometry(6, 572, w - 12, 24);
    m_lblTrackTitle->setAlignment(Qt::AlignCenter);
    QPalette palette = m_lblTrackTitle->palette();
    palette.setColor(QPalette::WindowText, QColor(0xf0, 0xf2, 0xf4));
    m_lblTrackTitle->setPalette(palette);

    KRBusViewController::viewDidLoad();
    const auto track = this->track();
    // With no track this shows "no input".
    setInput(track ? track->input() : std::nullopt);
    m_recButton->setSelected(track && m_model.isTrackRecordable(*track));
    m_recButton->setEnabled(track != nullptr);
    if (!track)
        m_recButton->setToolTip(noTrackReason());
    // With no track the strip is treated as mono, so AUDIO is lit and MIDI is dim. A music track
    // lights MIDI, a mono or stereo track lights AUDIO, and any other type lights neither.
    const int32_t type = track ? track->type() : KRTrackTypeMono;
    m_musicSign->setEnabled(type == KRTrackTypeMusic);
    m_audioSign->setEnabled(type == KRTrackTypeMono || type == KRTrackTypeStereo);
}

void KRTrackViewController::updateAccessibleNames()
{
    KRBusViewController::updateAccessibleNames();
    // For a strip titled "Drums" the name is "Record arm Drums"; with an empty title it is just
    // "Record arm".
    if (m_recButton)
        m_recButton->setAccessibleName(tr("Record arm") + (stripTitle().isEmpty() ? QString() : " " + stripTitle()));
}

void KRTrackViewController::updateInputControl()
{
    const auto track = this->track();
    const auto& registry = KRScreenRegistry::shared();
    // The instrument screen counts only for music tracks; the button is enabled when that screen
    // or the input selection screen is registered.
    const bool instrument = track && track->type() == KRTrackTypeMusic && registry.has(KRScreenName::Instrument);
    const bool enabled = track && (instrument || registry.has(KRScreenName::InputSelection));
    inputButton()->setEnabled(enabled);
    inputButton()->setToolTip(enabled ? tr("Input")
            : track                   ? tr("Choosing an input is not available yet")
                                      : noTrackReason());
}

void KRTrackViewController::setInput(const std::optional<std::string>& inputName)
{
    // Ensures the input label exists before it is written.
    view();
    QString text = tr("no input");
    // Inputs take precedence over effects of the same name; a name that matches neither also shows
    // "no input".
    if (inputName) {
        if (auto input = m_model.inputForName(*inputName))
            text = QString::fromStdString(input->title());
        else if (auto effect = m_model.effectForName(*inputName))
            text = QString::fromStdString(effect->title());
    }
    inputBusLabel()->setText(text);
}

void KRTrackViewController::trackParametersDidChange()
{
    // Before the view loads there is nothing to refresh; viewDidLoad reads the track itself.
    if (!isViewLoaded())
        return;
    const auto track = this->track();
    setInput(track ? track->input() : std::nullopt);
    if (track)
        m_recButton->setSelected(m_model.isTrackRecordable(*track));
    KRBusViewController::trackParametersDidChange();
}

void KRTrackViewController::rec()
{
    const auto track = this->track();
    if (!track)
        return;
    // Arming and disarming both go through here.
    m_model.setTrackRecordable(track, !m_model.isTrackRecordable(*track));
    // The mic is assigned on any press, arming or disarming, to a mono track that has no input.
    if (track->type() == KRTrackTypeMono && !track->input())
        m_model.setTrackInput(track, std::string(kMicInput));
    // Read back from the model rather than taken as the negation, so the rules below follow the
    // model's actual flag.
    const bool armed = m_model.isTrackRecordable(*track);
    const VNAudioSession& session = VNAudioSession::sharedInstance();
    // When latency is audible, mute follows the arm state: arming mutes the track and disarming
    // unmutes it.
    if (session.isLatencyAudible())
        m_model.setTrackMute(track, armed);
    // This runs after the latency rule, so it can only add a mute. For example, with latency not
    // audible, an armed track on the mic and no headphones, the track ends up muted.
    if (armed && track->input() == kMicInput)
        if (std::optional<bool> headphones = session.headphonesInUse(); headphones && !*headphones)
            m_model.setTrackMute(track, true);
}

void KRTrackViewController::configureInput(QWidget* anchor)
{
    const auto track = this->track();
    if (!track)
        return;
    const auto effect = track->input() ? m_model.effectForName(*track->input()) : std::nullopt;
    // The instrument screen is used only for a music track whose input effect has a plugin, and
    // only if present() reports that it showed the screen; otherwise the input selection is shown.
    if (effect && effect->plugin && track->type() == KRTrackTypeMusic
        && KRScreenRegistry::shared().present(KRScreenName::Instrument, KRScreenContext { anchor, m_bus, {} }))
        return;
    selectInputBus(anchor);
}

void KRTrackViewController::selectInputBus(QWidget* anchor)
{
    // A strip with no bus has nothing to select an input for.
    if (m_bus)
        KRScreenRegistry::shared().present(KRScreenName::InputSelection, KRScreenContext { anchor, m_bus, {} });
}

void KRTrackViewController::showAlert()
{
    const auto track = this->track();
    if (!track)
        return;
    // Cancel is button 0; Save is the one other button.
    auto* alert = new VNBlockAlertView(stripTitle(), QString(), nullptr, tr("Cancel"), { tr("Save") });
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    alert->textFieldAtIndex(0)->setText(QString::fromStdString(track->titleTrack()));
    // The track is held by shared_ptr, so a Save after the strip is gone still renames the track;
    // only the notification is skipped.
    QPointer<KRTrackViewController> self(this);
    alert->show([self, alert, track](int button) {
        if (button == 0)
            return;
        // The title is set on the track directly, not through the model.
        track->setTitleTrack(alert->textFieldAtIndex(0)->text().toStdString());
        // Every screen showing track names refreshes; the sender is this strip, not the model.
        if (self)
            self->m_model.notificationCenter().post(KRModelCurrentSessionDidChangeNotification, self.data());
    });
}
