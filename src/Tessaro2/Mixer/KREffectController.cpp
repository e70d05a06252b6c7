/*
 * Drives the global effect panels. KREffectPanelViewController builds a grid of knobs from
 * knobsOf, tags each with its parameter index as a Qt property, and attaches a keyboard and
 * accessibility binding. It then registers each knob with its KREffectController under a "knobN"
 * key. A knob's ValueChanged action reaches knobValueDidChange, which writes the knob's volume
 * into the model for the bound effect name. bind goes the other way, reading each registered
 * knob's stored value from the model, so the view must be loaded first.
 */
#include "KREffectController.h"

#include "KRControlAccess.h"

#include "KRModel.h"
#include "VNRotatingButton.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>

namespace {

// The dynamic property that holds a knob's parameter index; tagOf reads it back.
constexpr const char* kTagProperty = "effectParameter";

struct KnobText {
    unsigned parameter;
    const char* title;
};

// The knobs each panel shows, in panel order: the delay's time, feedback, pan and gain;
// the reverb's parameters that change its sound (the room type is only kept, so the
// eighth knob is the dry level).
std::vector<KnobText> knobsOf(const std::string& effectName)
{
    // Any name other than the delay's gets the reverb's knobs.
    if (effectName == "vornak_delay")
        return { { 0, QT_TRANSLATE_NOOP("KREffectPanel", "Time") },
            { 4, QT_TRANSLATE_NOOP("KREffectPanel", "Feedback") }, { 3, QT_TRANSLATE_NOOP("KREffectPanel", "Pan") },
            { 2, QT_TRANSLATE_NOOP("KREffectPanel", "Gain") } };
    return { { 0, QT_TRANSLATE_NOOP("KREffectPanel", "Blend") }, { 1, QT_TRANSLATE_NOOP("KREffectPanel", "Gain") },
        { 2, QT_TRANSLATE_NOOP("KREffectPanel", "Obstruction") },
        { 3, QT_TRANSLATE_NOOP("KREffectPanel", "Occlusion") }, { 4, QT_TRANSLATE_NOOP("KREffectPanel", "Filter") },
        { 5, QT_TRANSLATE_NOOP("KREffectPanel", "Bandwidth") },
        { 6, QT_TRANSLATE_NOOP("KREffectPanel", "Filter Gain") }, { 8, QT_TRANSLATE_NOOP("KREffectPanel", "Dry") } };
}

} // namespace

KREffectControllerParameterDescription KRParameterMake(unsigned parameter, float defaultValue)
{
    return { parameter, defaultValue };
}

KREffectController::KREffectController(QObject* parent)
    : QObject(parent)
{
}

std::optional<int> KREffectController::knobIndexForKey(const QString& key)
{
    // The test is case-sensitive, so "Knob1" names no slot.
    if (!key.startsWith("knob"))
        return std::nullopt;
    // Blanks may lead; then digits, as far as they go.
    int i = 4;
    while (i < key.size() && key[i].isSpace())
        ++i;
    int start = i;
    while (i < key.size() && key[i].isDigit())
        ++i;
    if (i == start)
        return std::nullopt;
    bool ok = false;
    const int n = key.mid(start, i - start).toInt(&ok);
    // ok is false for a run of digits too long for an int.
    if (!ok || n < 1 || n > kKnobCount)
        return std::nullopt;
    return n - 1;
}

void KREffectController::setKnobForKey(const QString& key, VNRotatingButton* knob)
{
    // A key naming no slot leaves every slot as it was.
    if (const auto index = knobIndexForKey(key))
        m_knobs[size_t(*index)] = knob;
}

VNRotatingButton* KREffectController::knobForKey(const QString& key) const
{
    const auto index = knobIndexForKey(key);
    return index ? m_knobs[size_t(*index)] : nullptr;
}

void KREffectController::setTag(VNRotatingButton* knob, unsigned parameter)
{
    knob->setProperty(kTagProperty, parameter);
}

// A knob that was never tagged reads 0, the first parameter.
unsigned KREffectController::tagOf(const VNRotatingButton* knob) { return knob->property(kTagProperty).toUInt(); }

void KREffectController::knobValueDidChange(VNRotatingButton* knob)
{
    // A turn while unbound changes nothing in the model.
    if (!m_model || !knob)
        return;
    const unsigned parameter = tagOf(knob);
    // The knob's 0..1 position is written as the parameter's normalised value.
    const float value = knob->volume();
    m_model->setEffectParameterValue(m_effectName, parameter, value);
}

void KREffectController::bind(KRModel* model, std::string effectName)
{
    m_model = model;
    m_effectName = std::move(effectName);
    // A null model only clears the binding; the knobs keep their positions.
    if (!m_model)
        return;
    for (VNRotatingButton* knob : m_knobs)
        if (knob)
            if (const auto value = m_model->effectParameterValue(m_effectName, tagOf(knob)))
                knob->setVolume(*value);
}

float KREffectController::parameterValue(unsigned parameter) const
{
    return m_model ? m_model->effectParameterValue(m_effectName, parameter).value_or(0.0f) : 0.0f;
}

KREffectControllerParameterDescription KREffectController::parameter(int position) const
{
    // Positions are 1-based; anything outside 1..8 gives an empty description: parameter 0,
    // default -1.
    return position >= 1 && position <= kKnobCount ? m_parameters[size_t(position - 1)]
                                                   : KREffectControllerParameterDescription {};
}

void KREffectController::setParameter(int position, KREffectControllerParameterDescription description)
{
    if (position >= 1 && position <= kKnobCount)
        m_parameters[size_t(position - 1)] = description;
}

KREffectPanelViewController::KREffectPanelViewController(KRModel& model, std::string effectName, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_effectName(std::move(effectName))
    , m_controller(new KREffectController(this))
{
    // Installed here so the knobs built in loadView get their value faces; later panels call it to
    // no effect.
    KRInstallControlAccessibility();
    setTitle(m_effectName == "vornak_delay" ? tr("Delay") : tr("Reverb"));
}

QWidget* KREffectPanelViewController::loadView()
{
    auto* view = new QWidget;
    // For example "vornak_delayPanel".
    view->setObjectName(QString::fromStdString(m_effectName) + "Panel");
    auto* grid = new QGridLayout(view);
    const auto knobs = knobsOf(m_effectName);
    // A double-click gives a knob the value a fresh unit of the effect has.
    int position = 1;
    for (const KnobText& text : knobs) {
        auto* knob = new VNRotatingButton(view);
        // The text marked in knobsOf is translated here, under the same context.
        const QString title = QCoreApplication::translate("KREffectPanel", text.title);
        knob->setObjectName(QString("knob%1").arg(position));
        knob->setFixedSize(64, 64);
        KREffectController::setTag(knob, text.parameter);
        // The accessible name joins the panel and knob titles, for example "Delay Feedback". The
        // setter sends ValueChanged, so keys, the wheel and a reset reach knobValueDidChange as a
        // drag would. A step of 0.02 takes 50 arrow presses end to end, and the default falls back
        // to 0.5 when the model has none.
        KRValueControl::attach(knob, QString("%1 %2").arg(this->title(), title),
            { [knob] { return double(knob->volume()); },
                [knob](double v) {
                    knob->setVolume(float(v));
                    knob->sendActions(VNControl::ValueChanged);
                },
                0.0, 1.0, 0.02, m_model.defaultEffectParameterValue(m_effectName, text.parameter).value_or(0.5f) });
        knob->addTarget(
            [this, knob](VNControl*, unsigned) { m_controller->knobValueDidChange(knob); }, VNControl::ValueChanged);
        m_controller->setKnobForKey(QString("knob%1").arg(position), knob);
        // The recorded default is -1, the same as an empty description's.
        m_controller->setParameter(position, KRParameterMake(text.parameter, -1.0f));
        auto* label = new QLabel(title, view);
        label->setAlignment(Qt::AlignCenter);
        // Four knobs to a row, each knob in the grid row above its label: knob 6 goes to column 1,
        // grid rows 2 and 3.
        const int column = (position - 1) % 4, row = (position - 1) / 4;
        grid->addWidget(knob, row * 2, column, Qt::AlignCenter);
        grid->addWidget(label, row * 2 + 1, column, Qt::AlignCenter);
        ++position;
    }
    // The width fits four 76-pixel columns plus a 24-pixel margin, 328 in all. The height rounds
    // the knob count up to whole rows of 96 plus 24: the reverb's eight knobs give 216, the
    // delay's four give 120.
    view->setFixedSize(4 * 76 + 24, int((knobs.size() + 3) / 4) * 96 + 24);
    return view;
}

void KREffectPanelViewController::bind()
{
    // Loads the view first so the knobs are registered before binding moves them.
    view();
    m_controller->bind(&m_model, m_effectName);
}
