/*
 * Runs the community screen: a top bar with Back, the title and Done; a sidebar with the entry
 * list, either the account panel or the join message, and the sign-in button; and a content stack
 * showing one list screen, the upload's sign-in panel, or a spinner floating over them. Choosing
 * an entry creates its list controller on first use, presents it and refreshes it, while Upload
 * opens the share overlay's SoundCloud flow instead. The shared service's notifications drive the
 * state: an account change re-asks for the profile and refreshes the list, activity re-reads the
 * counts, a finished sign-in resets the button, and a list opening a track enables Back. Done, or
 * destruction without Done, cancels every pending request and clears the service's cache.
 */
#include "CSMainViewController.h"

#include "CSActivityListViewController.h"
#include "CSCommunityService.h"
#include "CSNavTableViewCell.h"
#include "CSNewsViewController.h"
#include "CSTrackListViewController.h"
#include "CSTrackViewController.h"
#include "DesktopServices.h"
#include "KRModel.h"
#include "KRScreenRegistry.h"
#include "KRSoundSession.h"
#include "Localization.h"
#include "Log.h"
#include "VNActivityIndicator.h"
#include "VNAlertView.h"
#include "VNKeyboard.h"
#include "VNPlural.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The scroll area is made two pixels wider than this.
constexpr int kSidebarWidth = 250;

// The generic avatar: a head and shoulders in grey.
QPixmap genericAvatar()
{
    // 64 by 64 matches the avatar button's icon size.
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(70, 70, 70));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(150, 150, 150));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(20, 10, 24, 24));
    painter.drawEllipse(QRectF(8, 38, 48, 40));
    return pixmap;
}

QLabel* whiteLabel(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(name);
    // Plain text keeps service data such as usernames from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("color: white; background: transparent;");
    label->setWordWrap(true);
    return label;
}

} // namespace

// This is static, so it is one alert for every instance of the screen. The QPointer goes null once
// the alert is deleted.
QPointer<VNAlertView> CSMainViewController::s_shownAlert;

CSMainViewController::Environment CSMainViewController::defaultEnvironment(const KRModel& model)
{
    // The model is captured by reference, so it must outlive the environment. The session is asked
    // for again on each call.
    return { [&model] { return model.currentSession(); } };
}

CSMainViewController::CSMainViewController(Environment environment, QObject* parent)
    : VNViewController(parent)
    , m_environment(std::move(environment))
{
    // The settings must be registered before isEntryVisible reads the list and news addresses in
    // updateEntries.
    CSCommunityService::registerDefaults();
    const std::shared_ptr<KRSoundSession> session
        = m_environment.currentSession ? m_environment.currentSession() : nullptr;
    // A missing or empty session title becomes "Unnamed". The title is read once, so the Upload
    // entry and its sign-in panel keep it for the screen's life.
    m_uploadTitle = session && session->title() && !session->title()->empty()
        ? QString::fromStdString(*session->title())
        : tr("Unnamed");
    const QString songs = tr("songs");
    // Row i of the sidebar is entry i everywhere (isEntryVisible, chooseEntry, mNavList[entry],
    // item(Upload)), so this order must follow the entry numbering, with Upload last.
    mNavList = { tr("News"), tr("Featured %1").arg(songs), tr("Latest %1").arg(songs), tr("My Uploads"),
        tr("My Activity"), tr("Following"), tr("Upload  \"%1\"").arg(m_uploadTitle) };

    auto action = [this](const char* name, const QString& text, const QString& tip, const QKeySequence& key) {
        auto* made = new QAction(text, this);
        made->setObjectName(name);
        made->setToolTip(tip);
        made->setShortcut(key);
        // The shortcuts fire only while focus is inside the widget holding the action, so Esc and
        // Ctrl+U act on this screen alone.
        made->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        return made;
    };
    m_loginAction = action("loginAction", tr("Get started now"), tr("Sign in to SoundCloud in your browser"), {});
    connect(m_loginAction, &QAction::triggered, this, &CSMainViewController::loginToggleTapped);
    m_uploadAction = action("uploadAction", tr("Upload"), {}, QKeySequence(Qt::CTRL | Qt::Key_U));
    connect(m_uploadAction, &QAction::triggered, this, &CSMainViewController::shareOnSoundCloud);
    m_backAction
        = action("backAction", tr("Back"), tr("Back to the list (Alt+Left)"), QKeySequence(Qt::ALT | Qt::Key_Left));
    // Back stays off until a list posts kCSSetBackButtonNotification, and btnBackClicked turns it
    // off again.
    m_backAction->setEnabled(false);
    connect(m_backAction, &QAction::triggered, this, &CSMainViewController::btnBackClicked);
    m_doneAction = action("doneAction", tr("Done"), tr("Close the community (Esc)"), QKeySequence(Qt::Key_Escape));
    connect(m_doneAction, &QAction::triggered, this, &CSMainViewController::doneTapped);
    m_accountPageAction
        = action("accountPageAction", tr("Open in Browser"), tr("Open your SoundCloud page in your web browser"), {});
    // This is enabled once the profile holds an https permalink (updateAccountSnapshot).
    m_accountPageAction->setEnabled(false);
    connect(m_accountPageAction, &QAction::triggered, this, &CSMainViewController::openAccountPage);
    m_chooseAction
        = action("chooseEntryAction", tr("Open"), tr("Open the chosen entry (Enter)"), QKeySequence(Qt::Key_Return));
    // Return chooses an entry only when the entry list itself has focus, so Enter inside a list or
    // the track screen is not taken.
    m_chooseAction->setShortcutContext(Qt::WidgetShortcut);
    connect(m_chooseAction, &QAction::triggered, this, [this] {
        // currentRow() is -1 when nothing is selected, and chooseEntry rejects that.
        if (mNavTable)
            chooseEntry(mNavTable->currentRow());
    });
    // The observers are in place before the sign-in check, whose account change this screen must
    // hear.
    observe();
    // At this point the view is not loaded, so only the Upload action is updated.
    updateEntries();
    CSCommunityService::shared().refreshSignInState();
}

CSMainViewController::~CSMainViewController()
{
    stopObserving();
    // Done has already cancelled and cleared; a screen destroyed without Done does the same here.
    if (!m_done) {
        CSCommunityService::shared().cancelAllRequests();
        CSCommunityService::shared().clearCache();
    }
}

void CSMainViewController::observe()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The lambdas capture a raw this, so stopObserving must remove every token before the screen
    // goes away.
    m_observers.push_back(center.addObserver(
        kCSAccountDidChangeNotification, nullptr, [this](const Notification&) { soundCloudAccountDidChange(); }));
    m_observers.push_back(center.addObserver(
        kCSMyAccountActivityNotification, nullptr, [this](const Notification&) { requestMeUpdate(); }));
    // The sign-in button comes back when a sign-in ends, however it ends; one that failed
    // says why (no browser opened, the service refused), not only in the log.
    m_observers.push_back(center.addObserver(kCSLoginDidEndNotification, nullptr, [this](const Notification& ended) {
        updateLoggedInViews(CSCommunityService::shared().isSignedIn());
        // An empty error under kCSLoginErrorKey means there is nothing to tell the user.
        if (const std::string why = ended.userInfo[kCSLoginErrorKey].stringValue(); !why.empty())
            showAlert(tr("Sign-in Failed"), QString::fromStdString(why));
    }));
    m_observers.push_back(
        center.addObserver(kCSSetBackButtonNotification, nullptr, [this](const Notification&) { setBackButton(); }));
}

void CSMainViewController::stopObserving()
{
    for (const NotificationCenter::Token& token : m_observers)
        NotificationCenter::defaultCenter().removeObserver(token);
    m_observers.clear();
}

// ---- view --------------------------------------------------------------------------------

QWidget* CSMainViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("communityScreen");
    root->setAccessibleName(tr("%1 community").arg(kProductName));
    root->setAutoFillBackground(true);
    // Done, Back and Upload work from any focus inside the screen because of their
    // WidgetWithChildrenShortcut context.
    for (QAction* each : { m_doneAction, m_backAction, m_uploadAction })
        root->addAction(each);
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The top bar: Back (while a track is shown), the title, Done.
    auto* toolbar = new QWidget;
    toolbar->setObjectName("communityToolbar");
    toolbar->setStyleSheet("#communityToolbar { background: black; } QLabel { color: white; }");
    toolbar->setFixedHeight(44);
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(6, 0, 6, 0);
    auto* back = new QToolButton;
    back->setObjectName("backButton");
    back->setDefaultAction(m_backAction);
    back->setAccessibleName(tr("Back"));
    back->setFixedWidth(56);
    bar->addWidget(back);
    bar->addStretch();
    m_titleLabel = new QLabel(tr("%1 community").arg(kProductName));
    m_titleLabel->setObjectName("titleLabel");
    QFont titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPointSize(20);
    m_titleLabel->setFont(titleFont);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setMinimumWidth(350);
    bar->addWidget(m_titleLabel);
    bar->addStretch();
    auto* done = new QToolButton;
    done->setObjectName("doneButton");
    done->setDefaultAction(m_doneAction);
    done->setAccessibleName(tr("Done"));
    bar->addWidget(done);
    outer->addWidget(toolbar);

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    body->addWidget(buildSidebar());
    m_content = new QWidget;
    m_content->setObjectName("communityContent");
    m_contentStack = new QStackedLayout(m_content);
    // The upload's own sign-in panel.
    mNeedsLoginView = CSListViewController::makeNeedsLoginView(
        tr("To upload \u201c%1\u201d to SoundCloud, you must be logged in.").arg(m_uploadTitle),
        [this] { presentLogin(); });
    m_contentStack->addWidget(mNeedsLoginView);
    // The spinner is a child of the content but not a page of the stack, so it floats over
    // whatever page is current. showSpinner places it.
    mSpinnerView = new VNActivityIndicator(m_content);
    mSpinnerView->setObjectName("spinnerView");
    mSpinnerView->setAccessibleName(tr("Loading"));
    mSpinnerView->hide();
    body->addWidget(m_content, 1);
    outer->addLayout(body, 1);
    return root;
}

QWidget* CSMainViewController::buildSidebar()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName("sideBarScrollview");
    scroll->setFixedWidth(kSidebarWidth + 2);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* side = new QWidget;
    side->setObjectName("sideView");
    side->setStyleSheet("#sideView { background: black; }");
    auto* layout = new QVBoxLayout(side);
    layout->setContentsMargins(0, 0, 0, 12);

    mNavTable = new QListWidget;
    mNavTable->setObjectName("navTable");
    mNavTable->setAccessibleName(tr("Community"));
    mNavTable->setItemDelegate(new CSNavTableViewCell(mNavTable));
    mNavTable->setStyleSheet("QListWidget { background: black; border: none; }");
    mNavTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mNavTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mNavTable->setMouseTracking(true);
    // This carries the Return shortcut, scoped to this widget.
    mNavTable->addAction(m_chooseAction);
    // Items are added in mNavList order, so a row's index equals its entry.
    for (int entry = 0; entry < mNavList.size(); ++entry) {
        auto* item = new QListWidgetItem(mNavList[entry], mNavTable);
        item->setData(Qt::AccessibleTextRole, mNavList[entry]);
    }
    connect(mNavTable, &QListWidget::itemClicked, this,
        [this](QListWidgetItem* item) { chooseEntry(mNavTable->row(item)); });
    layout->addWidget(mNavTable);
    layout->addSpacing(20);

    // The signed-in account.
    mAccountView = new QWidget;
    mAccountView->setObjectName("accountView");
    auto* account = new QVBoxLayout(mAccountView);
    mAvatarImage = new QToolButton;
    mAvatarImage->setObjectName("avatarButton");
    mAvatarImage->setAccessibleName(tr("Your SoundCloud page"));
    mAvatarImage->setToolTip(tr("Your SoundCloud page"));
    mAvatarImage->setIcon(QIcon(genericAvatar()));
    mAvatarImage->setIconSize(QSize(64, 64));
    mAvatarImage->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(mAvatarImage);
    menu->addAction(m_accountPageAction);
    mAvatarImage->setMenu(menu);
    account->addWidget(mAvatarImage, 0, Qt::AlignHCenter);
    mUserLabel = whiteLabel({}, "userLabel");
    QFont bold = mUserLabel->font();
    bold.setBold(true);
    mUserLabel->setFont(bold);
    mUserLabel->setAlignment(Qt::AlignCenter);
    account->addWidget(mUserLabel);
    mNumTracksLabel = whiteLabel({}, "numTracksLabel");
    mFollowingNumPeopleLabel = whiteLabel({}, "followingLabel");
    mNumFollowersLabel = whiteLabel({}, "followersLabel");
    mNumILikedLabel = whiteLabel({}, "likedLabel");
    // The four counts are sidebar details that fitSidebar may hide.
    for (QLabel* label : { mNumTracksLabel.data(), mFollowingNumPeopleLabel.data(), mNumFollowersLabel.data(),
             mNumILikedLabel.data() }) {
        label->setAlignment(Qt::AlignCenter);
        account->addWidget(label);
        m_sidebarDetails.emplace_back(label);
    }
    layout->addWidget(mAccountView);

    // Nobody signed in: what joining gives.
    mJoinMessageView = new QWidget;
    mJoinMessageView->setObjectName("joinMessageView");
    auto* join = new QVBoxLayout(mJoinMessageView);
    const QStringList lines = { tr("Join the %1 Community!").arg(kProductName), tr("* Upload your music"),
        tr("* Listen to other %1").arg(tr("songs")), tr("* Post & read comments"),
        tr("* View activity on your uploads"), tr("* Connect with other %1 artists").arg(kProductName) };
    for (const QString& line : lines) {
        QLabel* label = whiteLabel(line, "joinMessageLabel");
        join->addWidget(label);
        // The heading line always stays; only the points below it can be dropped.
        if (line != lines.front())
            m_sidebarDetails.emplace_back(label);
    }
    layout->addWidget(mJoinMessageView);

    mLoginButton = new QPushButton;
    mLoginButton->setObjectName("loginButton");
    mLoginButton->setStyleSheet(
        "QPushButton { background: #3a9d3a; color: white; padding: 6px 14px; border-radius: 4px; }"
        "QPushButton:focus { border: 2px solid #9cf; }");
    // The button only triggers the login action, and updateLoggedInViews copies the action's text,
    // tooltip and state onto it.
    connect(mLoginButton, &QPushButton::clicked, m_loginAction, &QAction::trigger);
    layout->addWidget(mLoginButton, 0, Qt::AlignHCenter);
    layout->addStretch();
    layout->addWidget(whiteLabel(tr("Powered by"), "poweredByLabel"), 0, Qt::AlignHCenter);
    m_credit = whiteLabel(tr("SoundCloud"), "soundCloudLabel");
    layout->addWidget(m_credit, 0, Qt::AlignHCenter);
    scroll->setWidget(side);
    m_sidebar = scroll;
    // A viewport resize refits the sidebar (see eventFilter).
    scroll->viewport()->installEventFilter(this);
    return scroll;
}

bool CSMainViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (m_sidebar && watched == m_sidebar->viewport() && event->type() == QEvent::Resize)
        fitSidebar();
    return VNViewController::eventFilter(watched, event);
}

void CSMainViewController::fitSidebar()
{
    if (!m_sidebar || !mLoginButton || !mNavTable || !m_credit)
        return;
    int rows = 0;
    for (int entry = 0; entry < mNavTable->count(); ++entry)
        rows += !mNavTable->isRowHidden(entry);
    // The list is exactly as tall as its shown rows, so there is no gap and no scroll bar. For
    // example, with News hidden it is six rows of kRowHeight.
    mNavTable->setFixedHeight(CSNavTableViewCell::kRowHeight * rows);
    // A sidebar too short for the rows, the panel, the sign-in button and the service's
    // credit at the bottom (a small screen, or twice the scale) drops the invitation's
    // points and the account's counts, so that all of them stay in sight without scrolling.
    for (const QPointer<QWidget>& detail : m_sidebarDetails)
        if (detail)
            detail->show();
    QWidget* side = m_sidebar->widget();
    // The layout is activated now so the credit's geometry reflects the shown details.
    side->layout()->activate();
    // The sidebar fits when the credit's bottom edge lies within the viewport's height.
    const bool fits = m_credit->geometry().bottom() < m_sidebar->viewport()->height();
    for (const QPointer<QWidget>& detail : m_sidebarDetails)
        if (detail)
            detail->setVisible(fits);
}

void CSMainViewController::viewDidLoad()
{
    updateEntries();
    updateLoggedInViews(CSCommunityService::shared().isSignedIn());
    // The featured songs first; a hidden entry gives way to the next shown list (My
    // Uploads always shows).
    int start = MyUploads;
    for (int entry : { Featured, Latest, News })
        if (isEntryVisible(entry)) {
            start = entry;
            break;
        }
    mNavTable->setCurrentRow(start);
    chooseEntry(start);
}

void CSMainViewController::viewWillAppear(bool)
{
    updateEntries();
    // The profile is asked for only with an account; the sidebar keeps the join message otherwise.
    if (CSCommunityService::shared().isSignedIn())
        requestMe();
}

QListWidget* CSMainViewController::navTable()
{
    view();
    return mNavTable;
}

QLabel* CSMainViewController::titleLabel()
{
    view();
    return m_titleLabel;
}

bool CSMainViewController::isEntryVisible(int entry) const
{
    switch (entry) {
    case News:
        // Entries fed by settings hide when the setting yields no http or https address. The
        // others always show.
        return !CSCommunityService::newsURL().empty();
    case Featured:
        return !CSCommunityService::listURL(CSCommunityService::Featured).empty();
    case Latest:
        return !CSCommunityService::listURL(CSCommunityService::Latest).empty();
    case MyUploads:
    case MyActivity:
    case Following:
    case Upload:
        return true;
    }
    // An unknown entry counts as hidden, so chooseEntry ignores it.
    return false;
}

void CSMainViewController::updateEntries()
{
    // Upload needs both a registered share screen and an offered sign-in.
    const bool canShare = KRScreenRegistry::shared().has(KRScreenName::Share);
    const QString missing = QString::fromStdString(CSCommunityService::signInUnavailableReason());
    m_uploadAction->setEnabled(canShare && missing.isEmpty());
    // The tooltip explains the first obstacle found: sharing unavailable, then why sign-in is not
    // offered, then the normal description.
    m_uploadAction->setToolTip(!canShare ? tr("Sharing is not available in this build")
            : !missing.isEmpty()         ? missing
                                         : tr("Render this session as MP3 and share it on SoundCloud (Ctrl+U)"));
    // Before the view loads, only the action is updated.
    if (!mNavTable)
        return;
    for (int entry = 0; entry < mNavTable->count(); ++entry)
        mNavTable->setRowHidden(entry, !isEntryVisible(entry));
    QListWidgetItem* upload = mNavTable->item(Upload);
    // With no flags the Upload row can be neither clicked nor selected, and its tooltip says why.
    upload->setFlags(m_uploadAction->isEnabled() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags);
    upload->setToolTip(m_uploadAction->toolTip());
    // Hidden rows change the list's height, so the sidebar is refit.
    fitSidebar();
}

// ---- entries -----------------------------------------------------------------------------

void CSMainViewController::chooseEntry(int entry)
{
    view();
    // Out-of-range rows (-1 included) and hidden entries are ignored.
    if (entry < 0 || entry > Upload || !isEntryVisible(entry))
        return;
    if (entry == Upload) {
        // Upload presents no list; shareOnSoundCloud handles the missing sign-in itself.
        shareOnSoundCloud();
        return;
    }
    // A track screen left open is closed first, so the new list opens on its rows with Back off.
    btnBackClicked();
    mNavTable->setCurrentRow(entry);
    m_titleLabel->setText(mNavList[entry]);
    switch (entry) {
    case News:
        presentSubController(newsViewController());
        newsViewController()->refreshAnimated(true);
        break;
    case Featured:
    case Latest:
    case MyUploads:
    case Following: {
        // Entries follow the sidebar's order, which puts News and My Activity among the lists, so
        // each is mapped to its ListType by name.
        const auto type = entry == Featured ? CSCommunityService::Featured
            : entry == Latest               ? CSCommunityService::Latest
            : entry == MyUploads            ? CSCommunityService::MyUploads
                                            : CSCommunityService::Following;
        // One track list controller serves all four list entries; its type is set before it is
        // shown and refreshed.
        trackListViewController()->setListType(type);
        presentSubController(trackListViewController());
        trackListViewController()->refreshAnimated(false);
        break;
    }
    case MyActivity:
        presentSubController(activityListViewController());
        activityListViewController()->refreshAnimated(false);
        break;
    default:
        break;
    }
}

void CSMainViewController::presentSubController(CSListViewController* controller)
{
    view();
    showOwnNeedsLogin(false);
    // Only one list's view stays in the stack. The previous one is taken out when another list
    // takes its place.
    if (mSubController && mSubController != controller)
        m_contentStack->removeWidget(mSubController->view());
    mSubController = controller;
    VNKeyboard::showPage(m_contentStack, controller->view());
    controller->viewWillAppear(true);
    if (mSpinnerView)
        mSpinnerView->raise();
}

CSTrackListViewController* CSMainViewController::trackListViewController()
{
    // Each controller is created on first use, owned by this screen and hosted by it.
    if (!mTrackListViewController)
        mTrackListViewController = new CSTrackListViewController(this, this);
    return mTrackListViewController;
}

CSActivityListViewController* CSMainViewController::activityListViewController()
{
    if (!mActivityListViewController)
        mActivityListViewController = new CSActivityListViewController(this, this);
    return mActivityListViewController;
}

CSNewsViewController* CSMainViewController::newsViewController()
{
    if (!mNewsViewController)
        mNewsViewController = new CSNewsViewController(this, this);
    return mNewsViewController;
}

CSTrackViewController* CSMainViewController::trackViewController()
{
    if (!mTrackViewController)
        mTrackViewController = new CSTrackViewController(this, this);
    return mTrackViewController;
}

void CSMainViewController::setBackButton() { m_backAction->setEnabled(true); }

void CSMainViewController::btnBackClicked()
{
    // Either list may hold the track screen, so both are asked. Each one does nothing when it is
    // not showing the track screen.
    if (mTrackListViewController)
        mTrackListViewController->btnBackClicked();
    if (mActivityListViewController)
        mActivityListViewController->btnBackClicked();
    // Its Stop button leaves with the track screen.
    if (mTrackViewController)
        mTrackViewController->stopPlayer();
    m_backAction->setEnabled(false);
}

// ---- host operations ---------------------------------------------------------------------

void CSMainViewController::showSpinner(bool show)
{
    view();
    // Calls are counted, so the spinner stays up while any list waits. For example, two waiting
    // lists give 2, and one answer leaves 1 and the spinner shown. The clamp keeps an extra hide
    // from going below zero.
    m_spinnerCount = std::max(0, m_spinnerCount + (show ? 1 : -1));
    if (m_spinnerCount > 0) {
        const QSize size = mSpinnerView->sizeHint();
        // The spinner is centred on each show. For example, an 800 by 600 content area and a 40 by
        // 40 spinner place it at (380, 280).
        mSpinnerView->setGeometry(
            QRect(QPoint((m_content->width() - size.width()) / 2, (m_content->height() - size.height()) / 2), size));
        mSpinnerView->raise();
        mSpinnerView->show();
        mSpinnerView->startAnimating();
    } else {
        mSpinnerView->stopAnimating();
        mSpinnerView->hide();
    }
}

bool CSMainViewController::isSpinnerShown() const { return m_spinnerCount > 0; }

void CSMainViewController::showError(int code)
{
    QString message;
    if (code == kConnectionError)
        message
            = tr("There was a problem connecting to SoundCloud. Please check your network connection and try again.");
    else if (code == kStreamError)
        message = tr("Unfortunately this track can't be streamed.");
    else
        message = tr("Something went wrong with SoundCloud (error %1).").arg(code);
    // The error is logged even when an open alert suppresses the new one.
    logLine("Community error %d", code);
    showAlert(tr("Oops!"), message);
}

void CSMainViewController::showAlert(const QString& title, const QString& message)
{
    // Alerts never stack: while one is up, later errors say nothing new.
    if (s_shownAlert && s_shownAlert->isVisibleAlert())
        return;
    auto* alert = new VNAlertView(title, message, nullptr, tr("OK"), {});
    s_shownAlert = alert;
    alert->show();
}

// Hiding the panel returns to the current list only if the panel is up; without a list, the panel
// stays.
void CSMainViewController::showOwnNeedsLogin(bool show)
{
    view();
    if (show)
        VNKeyboard::showPage(m_contentStack, mNeedsLoginView);
    else if (m_contentStack->currentWidget() == mNeedsLoginView && mSubController)
        VNKeyboard::showPage(m_contentStack, mSubController->view());
}

bool CSMainViewController::isShowingNeedsLogin() const
{
    return m_contentStack && m_contentStack->currentWidget() == mNeedsLoginView;
}

void CSMainViewController::presentLogin()
{
    CSCommunityService& service = CSCommunityService::shared();
    // login() refuses while a sign-in is pending or when signing in is not offered. The refusal is
    // only logged.
    if (!service.login()) {
        logLine("The SoundCloud sign-in did not start");
        return;
    }
    // The sign-in is usually still pending here, so the button turns disabled with "Finish signing
    // in in your browser".
    updateLoggedInViews(service.isSignedIn());
}

// ---- account -----------------------------------------------------------------------------

void CSMainViewController::soundCloudAccountDidChange()
{
    // With an account, the panels switch to it once requestMe answers. Without one, they switch
    // now.
    if (CSCommunityService::shared().isSignedIn()) {
        requestMe();
    } else {
        updateLoggedInViews(false);
    }
    // The lists that need an account follow the change.
    if (mSubController && mSubController != mNewsViewController)
        mSubController->refreshAnimated(true);
}

void CSMainViewController::requestMe()
{
    // The QPointer lets the completion tell whether this screen still exists when it runs.
    QPointer<CSMainViewController> self(this);
    CSCommunityService::shared().requestMe([self](const CSResult& result) {
        if (!self)
            return;
        if (result.outcome == CSResult::Outcome::Unauthorized) {
            // The service signed out; the account change has switched the panels.
            self->updateLoggedInViews(false);
            return;
        }
        // Any other failure is reported as a connection problem.
        if (!result.ok()) {
            self->showError(kConnectionError);
            return;
        }
        self->updateAccountSnapshot();
        self->updateLoggedInViews(true);
        const std::string avatar = result.value["avatar_url"].stringValue();
        // An avatar address that HTTPClient does not allow is never fetched, so the current icon
        // stays.
        if (!HTTPClient::isAllowedURL(avatar))
            return;
        CSCommunityService::shared().requestImage(avatar, [self](const CSResult& image) {
            QPixmap pixmap;
            // A missing screen, a failed request or bytes that are not an image all leave the icon
            // as it is.
            if (!self || !image.ok() || !self->mAvatarImage
                || !pixmap.loadFromData(reinterpret_cast<const uchar*>(image.body.data()), uint(image.body.size())))
                return;
            self->mAvatarImage->setIcon(QIcon(pixmap));
        });
    });
}

void CSMainViewController::requestMeUpdate()
{
    QPointer<CSMainViewController> self(this);
    // After a like or a comment only the counts are re-read. A failure here says nothing and
    // changes no panel.
    CSCommunityService::shared().requestMe([self](const CSResult& result) {
        if (self && result.ok())
            self->updateAccountSnapshot();
    });
}

void CSMainViewController::updateAccountSnapshot()
{
    view();
    const Value& me = CSCommunityService::shared().me();
    const int64_t tracks = me["track_count"].integerValue();
    const int64_t following = me["followings_count"].integerValue();
    const int64_t followers = me["followers_count"].integerValue();
    const int64_t liked = me["public_favorites_count"].integerValue();
    mUserLabel->setText(QString::fromStdString(me["username"].stringValue()));
    mNumTracksLabel->setText(VNPlural::text(tracks, tr("%1 song"), tr("%1 songs")));
    mFollowingNumPeopleLabel->setText(VNPlural::text(following, tr("Following %1 person"), tr("Following %1 people")));
    mNumFollowersLabel->setText(VNPlural::text(followers, tr("%1 follower"), tr("%1 followers")));
    mNumILikedLabel->setText(VNPlural::text(liked, tr("Liked %1 song"), tr("Liked %1 songs")));
    // The account page action is enabled only for an https page.
    m_accountPageAction->setEnabled(CSCommunityService::isWebPage(me["permalink_url"].stringValue()));
}

void CSMainViewController::updateLoggedInViews(bool signedIn)
{
    view();
    mAccountView->setVisible(signedIn);
    mJoinMessageView->setVisible(!signedIn);
    const bool pending = CSCommunityService::shared().isLoginPending();
    const QString missing = QString::fromStdString(CSCommunityService::signInUnavailableReason());
    m_loginAction->setText(signedIn ? tr("Log out") : tr("Get started now"));
    // The tooltip explains what applies first: signed in, then sign-in unavailable, then pending,
    // then the normal text.
    m_loginAction->setToolTip(signedIn ? tr("Sign out of SoundCloud")
            : !missing.isEmpty()       ? missing
            : pending                  ? tr("Finish signing in in your browser")
                                       : tr("Sign in to SoundCloud in your browser"));
    // Signing out is always allowed. Signing in needs no pending sign-in and an offered service.
    m_loginAction->setEnabled(signedIn || (!pending && missing.isEmpty()));
    mLoginButton->setText(m_loginAction->text());
    mLoginButton->setToolTip(m_loginAction->toolTip());
    mLoginButton->setAccessibleName(m_loginAction->text());
    mLoginButton->setEnabled(m_loginAction->isEnabled());
    // While signed in the button means Log out, so it is marked destructive.
    VNKeyboard::setDestructive(mLoginButton, signedIn);
    // On sign-out the last account's name, counts and avatar are cleared, so none of them shows
    // under the join message.
    if (!signedIn) {
        for (QLabel* label : { mUserLabel.data(), mNumTracksLabel.data(), mFollowingNumPeopleLabel.data(),
                 mNumFollowersLabel.data(), mNumILikedLabel.data() })
            label->clear();
        mAvatarImage->setIcon(QIcon(genericAvatar()));
        m_accountPageAction->setEnabled(false);
    }
    // The panels changed height, so the sidebar is refit.
    fitSidebar();
}

void CSMainViewController::loginToggleTapped()
{
    CSCommunityService& service = CSCommunityService::shared();
    if (service.isSignedIn())
        service.signOut();
    else
        presentLogin();
}

void CSMainViewController::openAccountPage()
{
    const std::string url = CSCommunityService::shared().me()["permalink_url"].stringValue();
    // The address is checked again at opening, since the profile may have changed after the action
    // was enabled.
    if (!CSCommunityService::isWebPage(url)) {
        logLine("An account page that is not an https address was not opened");
        return;
    }
    DesktopServices::openWebPage(url);
}

// ---- upload ------------------------------------------------------------------------------

void CSMainViewController::shareOnSoundCloud()
{
    // Availability is re-read first, so a share screen or client id that changed since is taken
    // into account.
    updateEntries();
    if (!m_uploadAction->isEnabled())
        return;
    view();
    if (!CSCommunityService::shared().isSignedIn()) {
        // The entry is chosen, and says what it needs, as the lists that need a sign-in do.
        btnBackClicked();
        mNavTable->setCurrentRow(Upload);
        m_titleLabel->setText(mNavList[Upload]);
        showOwnNeedsLogin(true);
        return;
    }
    showOwnNeedsLogin(false);
    // The sharing overlay's SoundCloud flow stops the transport and live monitoring,
    // renders the session as MP3, asks title ("Unnamed" for an untitled session),
    // visibility and tags in the share screen over this one, and uploads.
    KRScreenContext context;
    // The share screen is anchored to the entry list.
    context.anchor = mNavTable;
    context.name = kSoundCloudFlow;
    KRScreenRegistry::shared().present(KRScreenName::Share, context);
}

// ---- leaving -----------------------------------------------------------------------------

void CSMainViewController::doneTapped()
{
    // Done runs once; later calls do nothing.
    if (m_done)
        return;
    m_done = true;
    // Observers go first, so no notification reaches the screen while it is being torn down.
    stopObserving();
    CSCommunityService& service = CSCommunityService::shared();
    service.cancelAllRequests();
    service.clearCache();
    if (mTrackViewController)
        mTrackViewController->stopPlayer();
    // Forgetting the current list keeps later calls from returning to it.
    mSubController = nullptr;
    dismissViewController(true);
}
