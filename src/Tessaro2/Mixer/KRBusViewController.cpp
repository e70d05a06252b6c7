/*
 * Builds and runs one mixer strip for a bus: a fixed-width view with a header, a colour band,
 * input, output and automation buttons, two pan knobs, mute and solo, a volume fader and two level
 * meters, all placed by hand. Controls write their changes to the model, and the model's
 * parameters notification for this bus brings the values back through trackParametersDidChange.
 * setStripHeight refits the strip to a given height from the recorded regular frames, closing the
 * upper rows up when room is short. The header's long press and drag take the strip through the
 * delegate's editing and rearranging, and without a bus the strip is shown with its controls
 * disabled.
 */
#include "KRBusViewController.h"

#include "KRAutomationViewController.h"
#include "KRControlAccess.h"
#include "KRMixerFormat.h"
#include "KRTrackOutputViewController.h"

#include "KRDisplayNames.h"
#include "KRDragButton.h"
#include "KRMeterTable.h"
#include "KRMeterTaps.h"
#include "KRModel.h"
#include "KRSoundBus.h"
#include "VNNavigationPopoverController.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const QColor kStripBackground(0x24, 0x27, 0x2c);
const QColor kStripText(0xd0, 0xd4, 0xda);
// Where the fader ends at kHeight: what lies under it keeps its room at every height.
constexpr int kFaderBottom = 530;

// Centred text in the strip's text colour, greyed when the label is disabled; used for the values
// and for the titles inside buttons.
QLabel* makeLabel(QWidget* parent, const QRect& frame, const QString& objectName, int pointSize = 10)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setGeometry(frame);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kStripText);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x74, 0x7a));
    label->setPalette(palette);
    return label;
}

// A rounded plate of one colour, stretchable, for the strip buttons' states.
VNImage plate(const QColor& fill, const QColor& edge)
{
    // Drawn once at 24 by 24 and made stretchable by VNImage, so one plate serves every button
    // size.
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(edge);
    painter.setBrush(fill);
    // The half-pixel offset puts the one-pixel edge on whole pixels under antialiasing.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 23, 23), 4, 4);
    painter.end();
    return VNImage(image).stretchable(8, 8);
}

// A label inside a button never takes the press from it, and keeps to the button's size
// when a closed-up strip makes the button lower.
QLabel* labelInButton(VNButton* button, const QString& objectName)
{
    // Inset 3 px on each side; the layout below then keeps the label to the button's size as the
    // button changes.
    QLabel* label = makeLabel(button, button->rect().adjusted(3, 0, -3, 0), objectName, 9);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fill = new QHBoxLayout(button);
    fill->setSizeConstraint(QLayout::SetNoConstraint); // the strip sets the button's size
    fill->setContentsMargins(3, 0, 3, 0);
    fill->addWidget(label);
    // The button's own title is turned off, as the label now shows it.
    button->setDrawsTitle(false);
    return label;
}

} // namespace

KRBusViewController* KRBusViewController::controllerWithBus(KRModel& model, std::shared_ptr<KRSoundBus> bus)
{
    return new KRBusViewController(model, std::move(bus));
}

KRBusViewController::KRBusViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_bus(std::move(bus))
{
    KRInstallControlAccessibility();
    // The observer reacts only when prior is false; playingDidChange then acts only once playing
    // has stopped.
    m_playingObserver = m_model.addObserverForKey(KRModelPlayingKey, [this](std::string_view, bool prior) {
        if (!prior)
            playingDidChange();
    });
    // Without a bus no parameters observer is added; with one, only notifications sent with this
    // bus as their object are heard.
    if (m_bus)
        m_parametersObserver = m_model.notificationCenter().addObserver(KRSoundTrackParametersDidChangeNotification,
            static_cast<const void*>(m_bus.get()), [this](const Notification&) { trackParametersDidChange(); });
}

KRBusViewController::~KRBusViewController()
{
    m_model.notificationCenter().removeObserver(m_parametersObserver);
    m_model.removeObserverForKey(m_playingObserver);
}

QWidget* KRBusViewController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName("stripView");
    // Width and height are fixed here; setStripHeight later changes only the height.
    view->setFixedSize(kWidth, kHeight);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, kStripBackground);
    view->setPalette(palette);
    view->setAutoFillBackground(true);
    buildControls(view);
    // Watching the view itself lets eventFilter notice when the strip is put into a scroll area.
    view->installEventFilter(this);
    return view;
}

VNButton* KRBusViewController::makeStripButton(
    QWidget* parent, const QRect& frame, const QString& title, const QColor& lit)
{
    // Selected shows the lit colour (mute or solo on), Highlighted a darker one while pressed,
    // Disabled a dim plate.
    auto* button = new VNButton(parent);
    button->setGeometry(frame);
    button->setTitle(title, VNControl::Normal);
    button->setTitleColor(kStripText, VNControl::Normal);
    button->setTitleColor(QColor(0x10, 0x10, 0x10), VNControl::Selected);
    button->setTitleColor(QColor(0x70, 0x74, 0x7a), VNControl::Disabled);
    button->setBackgroundImage(plate(QColor(0x38, 0x3c, 0x43), QColor(0x50, 0x55, 0x5d)), VNControl::Normal);
    button->setBackgroundImage(plate(lit, lit.lighter(130)), VNControl::Selected);
    button->setBackgroundImage(plate(lit.darker(150), lit), VNControl::Highlighted);
    button->setBackgroundImage(plate(QColor(0x2c, 0x2f, 0x34), QColor(0x38, 0x3c, 0x43)), VNControl::Disabled);
    return button;
}

void KRBusViewController::buildControls(QWidget* view)
{
    const int w = kWidth;
    m_trackHeader = new KRDragButton(view);
    // The header spans the strip's full width, 30 px high.
    m_trackHeader->setGeometry(0, 0, w, 30);
    m_trackHeader->setBackgroundImage(plate(QColor(0x30, 0x33, 0x39), QColor(0x44, 0x48, 0x50)), VNControl::Normal);
    KRMakePressable(m_trackHeader, "trackHeader", tr("Strip header"));
    m_trackHeader->setToolTip(tr("Hold, or right-click, to rearrange, rename or delete"));
    m_titleLabel = labelInButton(m_trackHeader, "titleLabel");
    QFont bold = m_titleLabel->font();
    bold.setBold(true);
    m_titleLabel->setFont(bold);
    // A long press asks the delegate to start editing.
    m_trackHeader->addTarget([this](VNControl*, unsigned) { edit(); }, KRDragButton::LongPressEvent);
    m_trackHeader->addTarget(
        [this](VNControl*, unsigned) {
            // Measured on the screen: the header moves with the strip it drags.
            const auto& touch = m_trackHeader->currentTouch();
            // Without a current touch there is nothing to measure, so the event is ignored.
            if (!touch)
                return;
            const QPointF now = m_trackHeader->mapToGlobal(touch->location);
            // The first movement after a touch down has no last point yet; the touch's previous
            // location stands in, so no travel is lost.
            if (!m_lastDragPoint)
                m_lastDragPoint = m_trackHeader->mapToGlobal(touch->previousLocation);
            const QPointF travel = now - *m_lastDragPoint;
            m_lastDragPoint = now;
            trackWasDragged(travel);
        },
        VNControl::TouchDragInside | VNControl::TouchDragOutside);
    // Resetting on touch down keeps an earlier drag's last point out of this one.
    m_trackHeader->addTarget([this](VNControl*, unsigned) { m_lastDragPoint.reset(); }, VNControl::TouchDown);
    // Every way a touch ends, a cancel included, ends the drag.
    m_trackHeader->addTarget([this](VNControl*, unsigned) { trackDidEndDrag(); },
        VNControl::TouchUpInside | VNControl::TouchUpOutside | VNControl::TouchCancel);
    m_trackHeader->installEventFilter(this);

    m_colorView = new QWidget(view);
    m_colorView->setObjectName("colorView");
    m_colorView->setGeometry(0, 30, w, 10);
    // Painted by the strip (eventFilter) rather than filled by Qt: Qt takes a widget that
    // fills itself for opaque and leaves the region under it unpainted, also inside a strip
    // faded through an effect (NEW TRACK, the strips dimmed while one is rearranged), where
    // the band is then drawn translucent over whatever the window showed there before.
    m_colorView->setToolTip(tr("While rearranging, click to rename"));
    // The band's painting and its clicks both go through eventFilter.
    m_colorView->installEventFilter(this);

    m_inputButton = makeStripButton(view, QRect(6, 46, w - 12, 24), QString(), QColor(0x6c, 0xa0, 0xdc));
    KRMakePressable(m_inputButton, "inputButton", tr("Input"));
    m_inputBusLabel = labelInButton(m_inputButton, "inputBusLabel");
    m_inputButton->addTarget(
        [this](VNControl*, unsigned) { inputControlPressed(m_inputButton); }, VNControl::TouchUpInside);

    m_outputButton = makeStripButton(view, QRect(6, 74, w - 12, 24), QString(), QColor(0x6c, 0xa0, 0xdc));
    KRMakePressable(m_outputButton, "outputButton", tr("Output and sends"));
    m_outputButton->setToolTip(tr("Output and sends"));
    m_outputBusLabel = labelInButton(m_outputButton, "outputBusLabel");
    m_outputButton->addTarget(
        [this](VNControl*, unsigned) { selectOutputBus(m_outputButton); }, VNControl::TouchUpInside);

    m_automationButton = makeStripButton(view, QRect(6, 102, w - 12, 24), tr("AUTOMATION"), QColor(0x6c, 0xa0, 0xdc));
    KRMakePressable(m_automationButton, "automationButton", tr("Automation"));
    m_automationButton->setToolTip(tr("Which parameters follow automation"));
    m_automationButton->addTarget(
        [this](VNControl*, unsigned) { configureAutomation(m_automationButton); }, VNControl::TouchUpInside);

    m_leftPanKnob = new VNRotatingButton(view);
    m_leftPanKnob->setObjectName("leftPanKnob");
    m_leftPanKnob->setGeometry(2, 132, 64, 64);
    m_rightPanKnob = new VNRotatingButton(view);
    m_rightPanKnob->setObjectName("rightPanKnob");
    m_rightPanKnob->setGeometry(w - 66, 132, 64, 64);
    m_leftPanLabel = makeLabel(view, QRect(2, 196, 64, 16), "leftPanLabel");
    m_rightPanLabel = makeLabel(view, QRect(w - 66, 196, 64, 16), "rightPanLabel");
    for (VNRotatingButton* knob : { m_leftPanKnob, m_rightPanKnob }) {
        // The setter sends ValueChanged, so a value set through the attachment reaches
        // leftPanDidChange or rightPanDidChange, and so the model, as a turn of the knob does.
        KRValueControl::attach(knob, QString(),
            { [knob] { return double(knob->pan()); },
                [knob](double pan) {
                    knob->setPan(float(pan));
                    knob->sendActions(VNControl::ValueChanged);
                },
                -1.0, 1.0, 0.02, 0.0 });
        knob->setToolTip(tr("Pan (double-click: centre)"));
    }
    m_leftPanKnob->addTarget([this](VNControl*, unsigned) { leftPanDidChange(); }, VNControl::ValueChanged);
    m_rightPanKnob->addTarget([this](VNControl*, unsigned) { rightPanDidChange(); }, VNControl::ValueChanged);

    // Mute and solo share the width: the first spans 6 to w/2 − 3, the second w/2 + 3 to w − 6, a
    // 6 px gap between them.
    m_muteButton = makeStripButton(view, QRect(6, 218, w / 2 - 9, 26), tr("M"), QColor(0xe0, 0xb0, 0x30));
    KRMakePressable(m_muteButton, "muteButton", tr("Mute"));
    m_muteButton->setToolTip(tr("Mute"));
    m_muteButton->addTarget([this](VNControl*, unsigned) { mute(); }, VNControl::TouchUpInside);
    m_soloButton = makeStripButton(view, QRect(w / 2 + 3, 218, w / 2 - 9, 26), tr("S"), QColor(0x60, 0xc0, 0x60));
    KRMakePressable(m_soloButton, "soloButton", tr("Solo"));
    m_soloButton->setToolTip(tr("Solo"));
    m_soloButton->addTarget([this](VNControl*, unsigned) { solo(); }, VNControl::TouchUpInside);

    m_volumeButton = new VNSlidingButton(view);
    m_volumeButton->setObjectName("volumeButton");
    // At kHeight the fader runs from y 280 to kFaderBottom, 250 px.
    m_volumeButton->setGeometry(20, 280, 40, kFaderBottom - 280);
    m_volumeButton->setDropsShadow(true);
    VNSlidingButton* fader = m_volumeButton;
    // The slider's value is the inverse of the volume: volume 1 sits at value 0, so the
    // attachment, setVolume and volumeDidChange all go through 1 − value.
    KRValueControl::attach(fader, QString(),
        { [fader] { return 1.0 - fader->value(); },
            [fader](double volume) {
                fader->setValue(float(1.0 - volume));
                fader->sendActions(VNControl::ValueChanged);
            },
            0.0, 1.0, 0.01, 1.0 });
    fader->setToolTip(tr("Volume (double-click: 0 dB)"));
    m_volumeButton->addTarget([this](VNControl*, unsigned) { volumeDidChange(); }, VNControl::ValueChanged);
    // The value label lies below the fader, so setStripHeight moves it with the strip's bottom.
    m_volumeLabel = makeLabel(view, QRect(0, 534, w / 2 + 10, 18), "volumeLabel");

    // The meters sit side by side at x 80 and 98, 12 px wide and 230 high from y 290.
    int x = 80;
    for (VNVolumeLevelIndicator** meter : { &m_leftVolumeIndicator, &m_rightVolumeIndicator }) {
        *meter = new VNVolumeLevelIndicator(view);
        (*meter)->setImage(VNImage::named("meterBackground.png"));
        (*meter)->setHighlightedImage(VNImage::named("meterBar.png"));
        (*meter)->setIsMainVolume(true);
        (*meter)->setGeometry(x, 290, 12, 230);
        (*meter)->setDataSource(this);
        x += 18;
    }
    m_leftVolumeIndicator->setObjectName("leftVolumeIndicator");
    m_rightVolumeIndicator->setObjectName("rightVolumeIndicator");
    m_rightVolumeIndicator->setTag(1);
}

namespace {

// Above the fader, the strips' rows at kHeight (top and height) and closed up: the routing
// buttons, the pan knobs and their values, mute and solo, a track's arm button. The fader
// starts at the last row's top.
struct StripRow {
    int top, height, compactTop, compactHeight;
};
// Each row's frame at kHeight and closed up: the knobs' {132, 64} becomes {108, 44}. The last
// entry is the fader's top, 280 regular and 220 closed up; its height of 0 matches no control.
constexpr StripRow kRows[] = { { 46, 24, 42, 20 }, { 74, 24, 64, 20 }, { 102, 24, 86, 20 }, { 132, 64, 108, 44 },
    { 196, 16, 152, 16 }, { 218, 26, 170, 22 }, { 250, 24, 194, 22 }, { 280, 0, 220, 0 } };
// Below this height the strip always closes up, whatever the fader's least height allows.
constexpr int kCompactBelow = 450;

// The least height of a strip whose fader starts at faderTop: the fader keeps its least
// travel, its thumb's own height aside, and what lies under it keeps its room.
int leastHeightWithFaderAt(int faderTop)
{
    // The thumb's height is read from its image once and kept for every later call.
    static const int thumb = int(std::ceil(VNImage::named("faderThumb.png").size().height()));
    // With the fader closed up: 220 + the thumb's height + kMinimumFaderTravel + what lies under
    // the fader at kHeight (kHeight − 530).
    return faderTop + thumb + KRBusViewController::kMinimumFaderTravel + (KRBusViewController::kHeight - kFaderBottom);
}

} // namespace

void KRBusViewController::setStripHeight(int height)
{
    QWidget* strip = view();
    // A height below minimumHeight is raised to it; an unchanged height does nothing.
    height = std::max(height, minimumHeight());
    if (height == strip->height())
        return;
    // The frames are recorded on the first real change, while every direct child is still where
    // buildControls put it; each later layout is worked out from them, never from the current
    // frames, so closing up and opening again loses nothing.
    if (m_regularFrames.empty())
        for (QWidget* child : strip->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            m_regularFrames.emplace_back(child, child->geometry());
    // The regular rows reach 60 lower: they come back only where the fader keeps its least
    // travel under them.
    const bool compact = height < std::max(kCompactBelow, leastHeightWithFaderAt(std::end(kRows)[-1].top));
    const StripRow& faderRow = std::end(kRows)[-1];
    const int faderTop = compact ? faderRow.compactTop : faderRow.top;
    // What the fader and meters gain or lose against kHeight, measured from where they start.
    const int delta = height - kHeight + (faderRow.top - faderTop);
    const auto fader = std::find_if(m_regularFrames.begin(), m_regularFrames.end(),
        [this](const auto& kept) { return kept.first == m_volumeButton; });
    // The fader's regular bottom (529, as QRect counts it) divides the controls kept at the
    // strip's bottom from those in rows above.
    const int faderBottom = fader->second.bottom();
    for (const auto& [child, regular] : m_regularFrames) {
        if (!child)
            continue;
        QRect frame = regular;
        if (child == m_volumeButton || child == m_leftVolumeIndicator || child == m_rightVolumeIndicator) {
            frame.translate(0, faderTop - faderRow.top);
            frame.setHeight(regular.height() + delta);
        } else if (regular.y() > faderBottom) {
            frame.translate(0, height - kHeight);
        } else if (compact) {
            for (const StripRow& row : kRows)
                if (regular.y() == row.top && regular.height() == row.height) {
                    // A knob stays round: narrower by what it loses in height, about its centre.
                    const int narrower = regular.width() == regular.height() ? row.height - row.compactHeight : 0;
                    frame = QRect(
                        regular.x() + narrower / 2, row.compactTop, regular.width() - narrower, row.compactHeight);
                }
        }
        child->setGeometry(frame);
        // A knob's artwork draws at its own size, so a smaller knob takes it drawn smaller.
        if (auto* knob = qobject_cast<VNRotatingButton*>(child.data())) {
            QImage artwork = VNImage::deviceImageNamed("knob.png").image();
            // Regular 64 over 44 raises the ratio by about 1.45, so the artwork is drawn at 44 px;
            // in the regular layout the ratio is 1 and the artwork comes back to full size.
            artwork.setDevicePixelRatio(artwork.devicePixelRatio() * regular.height() / frame.height());
            knob->setImage(VNImage(artwork), VNControl::Normal);
        }
    }
    strip->setFixedHeight(height);
}

// The strip's least height: the one whose closed-up fader, starting at 220, still keeps its least
// travel.
int KRBusViewController::minimumHeight() { return leastHeightWithFaderAt(std::end(kRows)[-1].compactTop); }

void KRBusViewController::viewDidLoad()
{
    VNViewController::viewDidLoad();
    // A bus without a colour leaves the band in the palette it was given.
    if (m_bus && m_bus->color()) {
        const KRColor& c = *m_bus->color();
        QPalette palette = m_colorView->palette();
        palette.setColor(QPalette::Window, QColor::fromRgbF(c.red, c.green, c.blue, c.alpha));
        m_colorView->setPalette(palette);
    }
    // With a title, setStripTitle sets the names as well; without one the names are set with no
    // title after them.
    if (m_bus && !m_bus->title().empty())
        setStripTitle(QString::fromStdString(m_bus->title()));
    else
        updateAccessibleNames();
    if (m_bus) {
        setLeftPan(m_bus->leftPan());
        setRightPan(m_bus->rightPan());
        // The input button's label shows the bus's own name, as KRMixerFormat formats it.
        m_inputBusLabel->setText(KRMixerFormat::busName(m_model.currentSession().get(), *m_bus));
    } else {
        setLeftPan(0);
        setRightPan(0);
    }
    updateInputControl();
    // Without a bus every control but the input button is disabled here, with a tooltip saying how
    // to add a track; the input button is disabled by updateInputControl in every case.
    if (!m_bus)
        for (QWidget* control : std::initializer_list<QWidget*> { m_trackHeader, m_outputButton, m_automationButton,
                 m_leftPanKnob, m_rightPanKnob, m_muteButton, m_soloButton, m_volumeButton }) {
            control->setEnabled(false);
            control->setToolTip(noTrackReason());
        }
    // The qualified call runs this class's version, not an override, to fill the controls from the
    // model.
    KRBusViewController::trackParametersDidChange();
}

QString KRBusViewController::noTrackReason()
{
    return tr("No track here yet: hold NEW TRACK, or press Insert, to add one");
}

// A bus's input is not chosen here: the button stays disabled whatever the bus.
void KRBusViewController::updateInputControl()
{
    m_inputButton->setEnabled(false);
    m_inputButton->setToolTip(tr("A bus takes its input from what is routed to it"));
}

void KRBusViewController::setStripTitle(const QString& title)
{
    // Kept and given as the screen's title even before the view loads; the label and the
    // accessible names follow only once it has.
    m_stripTitle = title;
    setTitle(title);
    if (isViewLoaded()) {
        m_titleLabel->setText(title);
        updateAccessibleNames();
    }
}

void KRBusViewController::updateAccessibleNames()
{
    // A title "Drums" makes the mute button "Mute Drums"; with no title it is just "Mute".
    const QString of = m_stripTitle.isEmpty() ? QString() : QString(" %1").arg(m_stripTitle);
    m_trackHeader->setAccessibleName(tr("Strip header") + of);
    m_inputButton->setAccessibleName(tr("Input") + of);
    m_outputButton->setAccessibleName(tr("Output and sends") + of);
    m_automationButton->setAccessibleName(tr("Automation") + of);
    m_leftPanKnob->setAccessibleName(tr("Left pan") + of);
    m_rightPanKnob->setAccessibleName(tr("Right pan") + of);
    m_volumeButton->setAccessibleName(tr("Volume") + of);
    m_muteButton->setAccessibleName(tr("Mute") + of);
    m_soloButton->setAccessibleName(tr("Solo") + of);
    m_leftVolumeIndicator->setAccessibleName(tr("Level left") + of);
    m_rightVolumeIndicator->setAccessibleName(tr("Level right") + of);
    // The values beside the knobs and under the fader say what they show; the value itself
    // is their description (showValue), as a label's text is not read under a name.
    m_leftPanLabel->setAccessibleName(tr("Left pan value") + of);
    m_rightPanLabel->setAccessibleName(tr("Right pan value") + of);
    m_volumeLabel->setAccessibleName(tr("Volume value") + of);
}

namespace {

void showValue(QLabel* label, const QString& value)
{
    label->setText(value);
    label->setAccessibleDescription(value);
}

} // namespace

void KRBusViewController::setLeftPan(float pan)
{
    // view() comes first so the label and the knob made in loadView exist.
    view();
    showValue(m_leftPanLabel, KRMixerFormat::panLabel(pan));
    m_leftPanKnob->setPan(pan);
}

void KRBusViewController::setRightPan(float pan)
{
    view();
    showValue(m_rightPanLabel, KRMixerFormat::panLabel(pan));
    m_rightPanKnob->setPan(pan);
}

void KRBusViewController::setVolume(float volume)
{
    view();
    // The slider is set inverted: a volume of 0.8 puts it at 0.2.
    m_volumeButton->setValue(1.0f - volume);
    showValue(m_volumeLabel, KRMixerFormat::volumeLabel(volume));
}

void KRBusViewController::setOutputBus(const std::optional<std::string>& outputName)
{
    view();
    // std::nullopt, no output, is named by KRDisplayNames as well.
    m_outputBusLabel->setText(QString::fromStdString(KRDisplayNames::route(m_model, outputName)));
}

void KRBusViewController::trackParametersDidChange()
{
    // Before the view loads there is nothing to set; viewDidLoad calls this again.
    if (!isViewLoaded())
        return;
    // Without a bus: no route and a volume of 0, the pans left as viewDidLoad set them.
    if (!m_bus) {
        setOutputBus(std::nullopt);
        setVolume(0);
        return;
    }
    setOutputBus(m_model.outputBusForTrack(*m_bus));
    setVolume(m_model.volumeOfTrack(*m_bus));
    setLeftPan(m_model.leftPanOfTrack(*m_bus));
    setRightPan(m_model.rightPanOfTrack(*m_bus));
    m_soloButton->setSelected(m_model.isTrackSolo(*m_bus));
    m_muteButton->setSelected(m_model.isTrackMute(*m_bus));
}

void KRBusViewController::leftPanDidChange()
{
    if (m_bus)
        m_model.setLeftPan(m_leftPanKnob->pan(), m_bus);
}

void KRBusViewController::rightPanDidChange()
{
    if (m_bus)
        m_model.setRightPan(m_rightPanKnob->pan(), m_bus);
}

void KRBusViewController::volumeDidChange()
{
    // The slider's value is turned back into a volume before it goes to the model.
    if (m_bus)
        m_model.setVolume(1.0f - m_volumeButton->value(), m_bus);
}

void KRBusViewController::mute()
{
    // Toggles from the model's state, not the button's, so a press always flips what the model
    // holds.
    if (m_bus)
        m_model.setTrackMute(m_bus, !m_model.isTrackMute(*m_bus));
}

void KRBusViewController::solo()
{
    if (m_bus)
        m_model.setTrackSolo(m_bus, !m_model.isTrackSolo(*m_bus));
}

void KRBusViewController::presentInPopover(VNViewController* screen, const QString& title, QWidget* anchor)
{
    screen->setTitle(title);
    screen->setContentSizeForViewInPopover(QSizeF(280, 400));
    auto popover = VNNavigationPopoverController::create(screen);
    popover->presentPopoverFromView(anchor, VNPopoverController::ArrowAny, true);
    // Only a weak reference is kept, so the strip does not keep the popover alive.
    m_routingPopover = popover;
}

bool KRBusViewController::showsRoutingPopover() const
{
    // A popover already gone, or hidden, counts as not shown.
    const std::shared_ptr<VNPopoverController> popover = m_routingPopover.lock();
    return popover && popover->isPopoverVisible();
}

void KRBusViewController::selectOutputBus(QWidget* anchor)
{
    if (!m_bus)
        return;
    // Without a bus no popover is shown.
    presentInPopover(KRTrackOutputViewController::controllerWithTrack(m_model, m_bus), tr("Outputs"), anchor);
}

void KRBusViewController::configureAutomation(QWidget* anchor)
{
    if (!m_bus)
        return;
    presentInPopover(new KRAutomationViewController(m_model, m_bus), tr("Automation"), anchor);
}

// A bus's input is not chosen, so this does nothing.
void KRBusViewController::selectInputBus(QWidget*) { }

void KRBusViewController::colorViewTapped()
{
    // A click on the colour band acts only while editing has started.
    if (m_editingStarted)
        showAlert();
}

void KRBusViewController::edit()
{
    // Without a delegate, or when it declines, editing does not start.
    m_editingStarted = m_delegate && m_delegate->trackViewControllerShouldStartEditing(this);
}

bool KRBusViewController::endEditing(bool)
{
    // Ending is never refused: this always returns true.
    m_editingStarted = false;
    return true;
}

void KRBusViewController::trackWasDragged(QPointF travel)
{
    if (!m_editingStarted || !m_delegate)
        return;
    const QPoint origin = view()->pos();
    // The delegate is asked at the first movement; if it refuses, the strip stays put and the next
    // movement asks again.
    if (!m_draggingStarted) {
        if (!m_delegate->trackViewControllerShouldStartDragAt(this, origin))
            return;
        m_draggingStarted = true;
    }
    // Origin (100, 0) and travel (12.6, 3.2): toPoint rounds to (13, 3), proposing (113, 3), which
    // the delegate may change through the pointer before the move.
    QPoint newOrigin = origin + travel.toPoint();
    m_delegate->trackViewControllerWillDragFrom(this, origin, &newOrigin);
    view()->move(newOrigin);
}

void KRBusViewController::trackDidEndDrag()
{
    m_lastDragPoint.reset();
    // A drag that never started tells the delegate nothing; editing stays on after the drag either
    // way.
    if (!m_draggingStarted)
        return;
    m_draggingStarted = false;
    if (m_delegate)
        m_delegate->trackViewControllerDidEndDrag(this);
}

float KRBusViewController::currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator*)
{
    if (!m_bus)
        return 0.0f;
    const std::shared_ptr<const KRMeterTaps> taps = m_model.meterTaps();
    if (!taps)
        return 0.0f;
    // The bus's post-fader level in decibels becomes an amplitude through the shared table; no bus
    // or no taps gives 0.
    return KRMeterTable::sharedTable().amplitudeForDecibels(taps->postFaderDecibelsOfBus(*m_bus));
}

void KRBusViewController::startUpdating()
{
    // Starting loads the view if needed, while stopUpdating does nothing on a view not yet loaded
    // rather than making one.
    view();
    m_leftVolumeIndicator->startUpdating();
    m_rightVolumeIndicator->startUpdating();
}

void KRBusViewController::stopUpdating()
{
    if (!isViewLoaded())
        return;
    m_leftVolumeIndicator->stopUpdating();
    m_rightVolumeIndicator->stopUpdating();
}

void KRBusViewController::playingDidChange()
{
    // Only a stop matters: both meters are set to 0.
    if (m_model.playing() || !isViewLoaded())
        return;
    m_leftVolumeIndicator->setValue(0, true);
    m_rightVolumeIndicator->setValue(0, true);
}

bool KRBusViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Shown alone in a scroll area (the timeline's strip beside the lanes), the strip takes
    // the area's height as the mixer's strips take the mixer's, scrolling only below its least.
    if (isViewLoaded() && watched == view() && event->type() == QEvent::ParentChange) {
        QWidget* parent = view()->parentWidget();
        auto* area = parent ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
        // Only the viewport of a scroll area counts; other parents are not watched.
        if (area && area->viewport() == parent) {
            // The viewport's resizes then come back through the Resize branch below.
            parent->installEventFilter(this);
            setStripHeight(parent->height());
        }
    }
    // Any resize of the view's parent that this controller watches refits the strip to the
    // parent's height.
    if (event->type() == QEvent::Resize && isViewLoaded() && watched == view()->parentWidget())
        setStripHeight(static_cast<QWidget*>(watched)->height());
    if (watched == m_colorView && event->type() == QEvent::Paint) {
        QPainter painter(m_colorView);
        // The band is filled with its palette's window colour and the event consumed, so Qt paints
        // nothing else there.
        painter.fillRect(m_colorView->rect(), m_colorView->palette().window());
        return true;
    }
    if (watched == m_colorView && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A left-button release on the band counts as a tap and goes no further.
        colorViewTapped();
        return true;
    }
    if (watched == m_trackHeader) {
        // The desktop twins of a held header: a right-click, the menu key, Shift+F10.
        if (event->type() == QEvent::ContextMenu) {
            edit();
            return true;
        }
    }
    return VNViewController::eventFilter(watched, event);
}
