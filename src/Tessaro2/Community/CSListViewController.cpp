/*
 * Builds the base of the community's list screens: one stacked layout that shows either the row
 * list, the sign-in panel, an empty-list text or the host's track screen, always switched through
 * VNKeyboard::showPage. Subclasses supply openRow, needsLoginText and refreshAnimated. openTrack
 * borrows the host's single track screen and shows it as a page here, then posts
 * kCSSetBackButtonNotification so the host enables Back. btnBackClicked takes that screen out
 * again. beginRefresh numbers each round of requests so isCurrentRound can reject late answers,
 * and setSpinning passes only changes on to the host's spinner.
 */
#include "CSListViewController.h"

#include "CSCommunityHost.h"
#include "CSCommunityService.h"
#include "CSTrackViewController.h"
#include "NotificationCenter.h"

#include "VNKeyboard.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

CSListViewController::CSListViewController(CSCommunityHost* host, QObject* parent)
    : VNViewController(parent)
    , m_host(host)
{
}

QWidget* CSListViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName(metaObject()->className());
    m_stack = new QStackedLayout(root);
    m_stack->setStackingMode(QStackedLayout::StackOne);

    m_table = new QListWidget;
    m_table->setObjectName("communityList");
    m_table->setAccessibleName(tr("Songs"));
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setIconSize(QSize(48, 48));
    m_table->setStyleSheet("QListWidget::item { min-height: 83px; }");
    // The row's index goes to the subclass's openRow, which decides what that row opens.
    connect(m_table, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(m_table->row(item)); });
    m_stack->addWidget(m_table);

    // The host pointer can be null, so the button does nothing without one.
    m_needsLogin = makeNeedsLoginView(needsLoginText(), [this] {
        if (m_host)
            m_host->presentLogin();
    });
    m_stack->addWidget(m_needsLogin);

    m_empty = new QLabel;
    m_empty->setObjectName("emptyListLabel");
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_stack->addWidget(m_empty);
    return root;
}

QWidget* CSListViewController::makeNeedsLoginView(const QString& why, std::function<void()> login)
{
    auto* panel = new QWidget;
    panel->setObjectName("needsLoginView");
    auto* layout = new QVBoxLayout(panel);
    layout->addStretch();
    auto* label = new QLabel(why);
    label->setObjectName("needsLoginLabel");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* logIn = new QPushButton(tr("Log in"));
    logIn->setObjectName("needsLoginButton");
    logIn->setAccessibleName(tr("Log in"));
    // An empty reason means signing in is offered. Otherwise the button stays disabled and its
    // tooltip gives the reason.
    const QString missing = QString::fromStdString(CSCommunityService::signInUnavailableReason());
    logIn->setEnabled(missing.isEmpty());
    logIn->setToolTip(missing.isEmpty() ? tr("Sign in to SoundCloud in your browser") : missing);
    // The panel is the connection's context, so the call ends with the panel's life.
    QObject::connect(logIn, &QPushButton::clicked, panel, std::move(login));
    layout->addWidget(logIn, 0, Qt::AlignHCenter);
    layout->addStretch();
    return panel;
}

QString CSListViewController::needsLoginText() const { return tr("To view this page, you must be logged in."); }

QListWidget* CSListViewController::tableView()
{
    // Loading the view first means the caller never gets a null list.
    view();
    return m_table;
}

uint64_t CSListViewController::beginRefresh()
{
    // The old round's answers will be dropped, so its wait must not keep the host's spinner up.
    // Rounds start at 1 because the counter starts at 0.
    setSpinning(false);
    return ++m_round;
}

void CSListViewController::setSpinning(bool spinning)
{
    // Only changes reach the host, so each show it gets is matched by at most one hide.
    if (spinning == m_spinning)
        return;
    m_spinning = spinning;
    if (m_host)
        m_host->showSpinner(spinning);
}

QListWidget* CSListViewController::loadedTable() const { return m_table; }

void CSListViewController::showNeedsLogin(bool show)
{
    view();
    if (show) {
        // One list shows several kinds (own uploads, those followed): it says which, now.
        if (auto* label = m_needsLogin->findChild<QLabel*>("needsLoginLabel"))
            label->setText(needsLoginText());
        VNKeyboard::showPage(m_stack, m_needsLogin);
    } else if (m_stack->currentWidget() == m_needsLogin)
        VNKeyboard::showPage(m_stack, m_table);
}

bool CSListViewController::isShowingNeedsLogin() const { return m_stack && m_stack->currentWidget() == m_needsLogin; }

void CSListViewController::showEmptyText(const QString& text)
{
    view();
    m_empty->setText(text);
    // An empty text means the list has rows, so the rows' page comes back.
    VNKeyboard::showPage(m_stack, text.isEmpty() ? static_cast<QWidget*>(m_table) : m_empty);
}

void CSListViewController::openTrack(const Value& track)
{
    if (!m_host)
        return;
    CSTrackViewController* screen = m_host->trackViewController();
    // Focus is read before the page switch moves it. The QPointer guards against that widget being
    // deleted meanwhile.
    QPointer<QWidget> before = QApplication::focusWidget();
    const bool fromHere = before && view()->isAncestorOf(before);
    QWidget* trackView = screen->view();
    VNKeyboard::showPage(m_stack, trackView);
    m_shownTrack = trackView;
    screen->setTrack(track);
    screen->refresh();
    // Opened from here, the keyboard goes on to the song's Play; Back brings it to the row.
    if (fromHere)
        VNKeyboard::enter(trackView, screen->keyboardTarget(), before);
    NotificationCenter::defaultCenter().post(kCSSetBackButtonNotification, this);
}

bool CSListViewController::isShowingTrack() const
{
    // m_shownTrack can stay set while another page, such as the sign-in panel, is current.
    return m_shownTrack && m_stack && m_stack->currentWidget() == m_shownTrack;
}

void CSListViewController::btnBackClicked()
{
    if (!m_shownTrack || !m_stack)
        return;
    // The track view is kept in a local pointer because m_shownTrack is cleared at the end.
    QPointer<QWidget> track = m_shownTrack;
    VNKeyboard::showPage(m_stack, m_table);
    // The rows are shown before the keyboard leaves the track screen, so the keyboard lands on the
    // list.
    VNKeyboard::leave(track, m_table);
    m_stack->removeWidget(track);
    track->hide();
    // Unparenting frees the host's shared track screen for another list's stack. It also keeps the
    // screen from being deleted along with this list's root.
    track->setParent(nullptr);
    m_shownTrack = nullptr;
}
