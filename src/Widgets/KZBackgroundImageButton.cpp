/*
 * Shows the title through its own QLabel laid over the whole button instead of the base's drawing;
 * each setter and every state change copies the current state's title and colour from VNButton's
 * per-state values into the label.
 */
#include "KZBackgroundImageButton.h"

#include <QLabel>

KZBackgroundImageButton::KZBackgroundImageButton(QWidget* parent)
    : VNButton(parent)
    , m_titleLabel(new QLabel(this))
{
    // The base's title drawing is off so only the label shows it, and the label passes mouse
    // events through to the button.
    setDrawsTitle(false);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_titleLabel->setGeometry(rect());
    showState(Normal);
}

void KZBackgroundImageButton::setImage(const VNImage& image, unsigned state)
{
    VNButton::setImage(image.stretchableByFifths(), state);
}

void KZBackgroundImageButton::setTitle(const QString& title, unsigned state)
{
    VNButton::setTitle(title, state);
    // Titles for other states stay in the base only and reach the label when stateDidChange shows
    // that state.
    if (state == this->state())
        m_titleLabel->setText(title);
}

void KZBackgroundImageButton::setTitleColor(const QColor& color, unsigned state)
{
    VNButton::setTitleColor(color, state);
    if (state == this->state()) {
        QPalette palette = m_titleLabel->palette();
        palette.setColor(QPalette::WindowText, color);
        m_titleLabel->setPalette(palette);
    }
}

void KZBackgroundImageButton::showState(unsigned state)
{
    m_titleLabel->setText(titleForState(state));
    QPalette palette = m_titleLabel->palette();
    palette.setColor(QPalette::WindowText, titleColorForState(state));
    m_titleLabel->setPalette(palette);
}

void KZBackgroundImageButton::stateDidChange()
{
    showState(state());
    VNButton::stateDidChange();
}

void KZBackgroundImageButton::resizeEvent(QResizeEvent* event)
{
    VNButton::resizeEvent(event);
    // The label keeps covering the full rect so its centred text stays centred after a resize.
    m_titleLabel->setGeometry(rect());
}
