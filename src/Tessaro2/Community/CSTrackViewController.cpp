/*
 * Shows one community track and drives its four commands (like, post a comment, open the page in
 * the browser, play), each as a QAction that both its shortcut and the view's buttons trigger.
 * setTrack, refresh and every answer from the service end in update(), which rewrites the actions'
 * texts and enabled states at any time and the widgets' texts only once loadView has built them.
 * Each request to CSCommunityService guards this with a QPointer and compares the track id it was
 * sent for with the one shown now, so an answer that arrives after the screen is gone, or while
 * another track is shown, changes nothing. Playing hands the stream address the service returns to
 * the shared KRPreviewPlayer and listens for that player's finish notification; m_playRequest and
 * m_streamURL tie both back to this screen's own request.
 */
#include "CSTrackViewController.h"

#include "CSCommunityHost.h"
#include "CSCommunityService.h"
#include "DesktopServices.h"
#include "KRPreviewPlayer.h"
#include "Log.h"
#include "MeActivitySharedClass.h"
#include "VNPlural.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

CSTrackViewController::CSTrackViewController(CSCommunityHost* host, QObject* parent)
    : VNViewController(parent)
    , m_host(host)
{
    // The actions are made before any view exists because setTrack can run update(), which writes
    // to them, before loadView has run; the buttons built later only mirror these actions.
    m_likeAction = new QAction(tr("Like"), this);
    m_likeAction->setObjectName("likeAction");
    m_likeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    // With this context Ctrl+L fires only while focus is inside the root widget that loadView adds
    // the action to, not anywhere in the window.
    m_likeAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_likeAction->setToolTip(tr("Like this song (Ctrl+L)"));
    connect(m_likeAction, &QAction::triggered, this, &CSTrackViewController::toggleLike);

    m_commentAction = new QAction(tr("Post"), this);
    m_commentAction->setObjectName("commentAction");
    m_commentAction->setToolTip(tr("Post your comment on this song"));
    // Stays disabled until the comment field holds non-blank text; the textChanged handler in
    // loadView keeps it in step with the field.
    m_commentAction->setEnabled(false);
    connect(m_commentAction, &QAction::triggered, this, &CSTrackViewController::postComment);

    m_browserAction = new QAction(tr("Open in Browser"), this);
    m_browserAction->setObjectName("trackBrowserAction");
    m_browserAction->setToolTip(tr("Open this song's page in your web browser"));
    connect(m_browserAction, &QAction::triggered, this, &CSTrackViewController::openInBrowser);

    m_playAction = new QAction(tr("Play"), this);
    m_playAction->setObjectName("trackPlayAction");
    m_playAction->setToolTip(tr("Play this song"));
    // update() enables it once the track has a numeric id.
    m_playAction->setEnabled(false);
    connect(m_playAction, &QAction::triggered, this, &CSTrackViewController::togglePlay);
    // Listens only to the shared player's finish notifications; the destructor removes the
    // observer so the lambda that captures this is not left registered.
    m_finishObserver = NotificationCenter::defaultCenter().addObserver(kKRPreviewPlayerDidFinishNotification,
        &KRPreviewPlayer::shared(),
        [this](const Notification& notification) { previewDidFinish(notification.userInfo); });
}

CSTrackViewController::~CSTrackViewController()
{
    NotificationCenter::defaultCenter().removeObserver(m_finishObserver);
    // stopPlayer stops the shared player only when it is still playing this screen's stream.
    stopPlayer();
}

QWidget* CSTrackViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("trackView");
    // The like action is added to the root so its Ctrl+L shortcut works wherever focus is inside
    // this view.
    root->addAction(m_likeAction);
    auto* layout = new QVBoxLayout(root);
    m_title = new QLabel;
    m_title->setObjectName("trackTitleLabel");
    QFont big = m_title->font();
    big.setBold(true);
    big.setPointSize(big.pointSize() + 4);
    m_title->setFont(big);
    // Title and author come from the service, so they are shown as plain text and never read as
    // rich text.
    m_title->setTextFormat(Qt::PlainText);
    layout->addWidget(m_title);
    m_author = new QLabel;
    m_author->setObjectName("trackAuthorLabel");
    m_author->setTextFormat(Qt::PlainText);
    layout->addWidget(m_author);
    m_counts = new QLabel;
    m_counts->setObjectName("trackCountsLabel");
    layout->addWidget(m_counts);

    auto* buttons = new QHBoxLayout;
    m_like = new QPushButton;
    m_like->setObjectName("likeButton");
    m_like->setCheckable(true);
    // The button triggers the action rather than calling toggleLike, so both paths share the
    // action's enabled state; update() then sets the button's checked state from user_favorite.
    connect(m_like, &QPushButton::clicked, m_likeAction, &QAction::trigger);
    buttons->addWidget(m_like);
    m_play = new QPushButton;
    m_play->setObjectName("trackPlayButton");
    connect(m_play, &QPushButton::clicked, m_playAction, &QAction::trigger);
    buttons->addWidget(m_play);
    auto* browser = new QToolButton;
    browser->setObjectName("trackBrowserButton");
    browser->setDefaultAction(m_browserAction);
    browser->setAccessibleName(m_browserAction->text());
    buttons->addWidget(browser);
    buttons->addStretch();
    layout->addLayout(buttons);

    m_comments = new QListWidget;
    m_comments->setObjectName("commentsList");
    m_comments->setAccessibleName(tr("Comments"));
    m_comments->setWordWrap(true);
    // Stretch factor 1 gives the comments all the spare height.
    layout->addWidget(m_comments, 1);

    auto* post = new QHBoxLayout;
    m_comment = new QLineEdit;
    m_comment->setObjectName("commentField");
    m_comment->setAccessibleName(tr("Comment"));
    m_comment->setPlaceholderText(tr("Write a comment"));
    // Post stays disabled while the field is empty or holds only whitespace, the same trimmed test
    // postComment makes.
    connect(m_comment, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_commentAction->setEnabled(!text.trimmed().isEmpty()); });
    // Return goes through the action, so it does nothing while the action is disabled.
    connect(m_comment, &QLineEdit::returnPressed, m_commentAction, &QAction::trigger);
    post->addWidget(m_comment, 1);
    auto* postButton = new QToolButton;
    postButton->setObjectName("postCommentButton");
    postButton->setDefaultAction(m_commentAction);
    postButton->setAccessibleName(tr("Post comment"));
    post->addWidget(postButton);
    layout->addLayout(post);
    // Fills the new widgets from whatever track was set before the view was loaded.
    update();
    return root;
}

QLineEdit* CSTrackViewController::commentField()
{
    // view() builds the view on first use, so these accessors return widgets made by loadView even
    // when called before the screen has shown.
    view();
    return m_comment;
}

QWidget* CSTrackViewController::keyboardTarget()
{
    view();
    return m_play;
}

QLabel* CSTrackViewController::titleLabel()
{
    view();
    return m_title;
}

void CSTrackViewController::setTrack(Value track)
{
    // Playback stops only when the id changes; setting the same track again, such as a fresh copy
    // from a list, leaves the song playing.
    if (!(track["id"] == m_track["id"]))
        stopPlayer();
    m_track = std::move(track);
    // Old comments are cleared even when the track is the same one; refresh() asks for them again.
    if (m_comments)
        m_comments->clear();
    update();
}

void CSTrackViewController::update()
{
    // The actions are updated before the early return below so they are right even while no view
    // exists; m_title is set in loadView, so its null check stands for every widget.
    const bool liked = isLiked();
    m_likeAction->setText(liked ? tr("Unlike") : tr("Like"));
    m_likeAction->setToolTip(liked ? tr("Stop liking this song (Ctrl+L)") : tr("Like this song (Ctrl+L)"));
    // Like and Play both need a numeric id, since the service calls take it.
    m_likeAction->setEnabled(m_track["id"].isNumber());
    m_browserAction->setEnabled(CSCommunityService::isWebPage(m_track["permalink_url"].stringValue()));
    m_playAction->setEnabled(m_track["id"].isNumber());
    m_playAction->setText(m_playing ? tr("Stop") : tr("Play"));
    m_playAction->setToolTip(m_playing ? tr("Stop the song") : tr("Play this song"));
    if (!m_title)
        return;
    m_play->setText(m_playAction->text());
    m_play->setToolTip(m_playAction->toolTip());
    m_play->setAccessibleName(m_playAction->text());
    m_play->setEnabled(m_playAction->isEnabled());
    m_title->setText(QString::fromStdString(m_track["title"].stringValue()));
    m_author->setText(QString::fromStdString(m_track["user"]["username"].stringValue()));
    // The three counts are joined by commas, and each one chooses between the singular and the
    // plural text given for it.
    m_counts->setText(
        tr("%1, %2, %3")
            .arg(VNPlural::text(m_track["favoritings_count"].integerValue(), tr("%1 like"), tr("%1 likes")),
                VNPlural::text(m_track["comment_count"].integerValue(), tr("%1 comment"), tr("%1 comments")),
                VNPlural::text(m_track["playback_count"].integerValue(), tr("%1 play"), tr("%1 plays"))));
    m_like->setText(m_likeAction->text());
    m_like->setToolTip(m_likeAction->toolTip());
    m_like->setAccessibleName(m_likeAction->text());
    m_like->setEnabled(m_likeAction->isEnabled());
    m_like->setChecked(liked);
}

void CSTrackViewController::refresh()
{
    update();
    // Without a numeric id there is nothing to ask the service for; the view still shows whatever
    // the track holds.
    if (!m_track["id"].isNumber())
        return;
    requestLikes();
    requestComments();
}

// Fetches the whole track, not only its likes, and merges the answer key by key into m_track: keys
// in the answer replace ours, and fields that only the list knew stay.
void CSTrackViewController::requestLikes()
{
    const int64_t id = trackId();
    QPointer<CSTrackViewController> self(this);
    CSCommunityService::shared().requestTrack(id, [self, id](const CSResult& result) {
        // The answer is dropped when the screen is gone, the request failed, another track is
        // shown now, or the answer is not a dictionary.
        if (!self || !result.ok() || self->trackId() != id || !result.value.isDictionary())
            return;
        // Keep what the list knew and take the fresh counts.
        for (const auto& [key, value] : result.value.dictionary())
            self->m_track.set(key, value);
        self->update();
    });
}

void CSTrackViewController::requestComments()
{
    const int64_t id = trackId();
    QPointer<CSTrackViewController> self(this);
    CSCommunityService::shared().requestComments(id, [self, id](const CSResult& result) {
        // Also dropped before the view is loaded, since there is no list to fill yet.
        if (!self || !result.ok() || self->trackId() != id || !self->m_comments)
            return;
        // Cleared first so repeated refreshes do not stack duplicate rows; each row reads
        // "username: body".
        self->m_comments->clear();
        for (const Value& comment : result.value.array())
            self->m_comments->addItem(QString::fromStdString(
                comment["user"]["username"].stringValue() + ": " + comment["body"].stringValue()));
    });
}

void CSTrackViewController::act(
    const std::function<void(CSCommunityService::Completion)>& request, std::function<void()> done)
{
    // The id is taken now, so the answer is compared with the track that was shown when the
    // request was sent.
    const int64_t id = trackId();
    if (m_host)
        m_host->showSpinner(true);
    QPointer<CSTrackViewController> self(this);
    request([self, id, done = std::move(done)](const CSResult& result) {
        if (!self)
            return;
        // The spinner is hidden on every answer that reaches a live screen, whether the request
        // succeeded or not.
        if (self->m_host)
            self->m_host->showSpinner(false);
        if (!result.ok()) {
            // A refused sign-in has signed out already; the panels say so.
            if (self->m_host && result.outcome == CSResult::Outcome::Failed)
                self->m_host->showError(CSCommunityHost::kConnectionError);
            return;
        }
        // done runs only while the same track is still shown; the service has acted either way,
        // but this screen does not touch the state of a different track.
        if (self->trackId() == id)
            done();
    });
}

void CSTrackViewController::toggleLike()
{
    if (!m_track["id"].isNumber())
        return;
    // The target state is fixed now from the local flag, so a second press before the answer sends
    // the same like again instead of its opposite.
    const bool like = !isLiked();
    const int64_t id = trackId();
    act(
        [id, like](CSCommunityService::Completion completion) {
            CSCommunityService::shared().setLiked(id, like, std::move(completion));
        },
        [this, like] {
            // The flag is set locally at once, then requestLikes replaces it and the counts with
            // whatever the service answers.
            m_track.set("user_favorite", like);
            update();
            // Only a like is recorded in the activity list; an un-like leaves earlier records as
            // they are.
            if (like)
                MeActivitySharedClass::sharedClass().recordLike(m_track);
            requestLikes();
        });
}

void CSTrackViewController::postComment()
{
    // Loads the view so m_comment exists even when the action fires before the screen has shown.
    view();
    const std::string text = m_comment->text().trimmed().toStdString();
    if (text.empty() || !m_track["id"].isNumber())
        return;
    const int64_t id = trackId();
    act(
        [id, text](CSCommunityService::Completion completion) {
            CSCommunityService::shared().postComment(id, text, std::move(completion));
        },
        [this, text] {
            // The field is cleared only on success, so a failed post keeps its text for another
            // try.
            m_comment->clear();
            requestComments();
            MeActivitySharedClass::sharedClass().recordComment(m_track, text);
        });
}

void CSTrackViewController::openInBrowser()
{
    const std::string url = m_track["permalink_url"].stringValue();
    // Checked again here because openInBrowser is public and can be called whatever the action's
    // enabled state.
    if (!CSCommunityService::isWebPage(url)) {
        logLine("A song page that is not an https address was not opened");
        return;
    }
    DesktopServices::openWebPage(url);
}

void CSTrackViewController::togglePlay()
{
    if (m_playing)
        stopPlayer();
    else
        play();
}

void CSTrackViewController::play()
{
    if (!m_track["id"].isNumber())
        return;
    // A song the service says it does not stream is not asked for.
    if (m_track["streamable"].isBool() && !m_track["streamable"].boolValue()) {
        if (m_host)
            m_host->showError(CSCommunityHost::kStreamError);
        return;
    }
    const int64_t id = trackId();
    // Each play and each stopPlayer raise the counter, so an answer whose number no longer matches
    // belongs to a request that was stopped or replaced: play (1), stop (2), play (3) drops the
    // answer to request 1.
    const uint64_t request = ++m_playRequest;
    // The playing state is set before the answer arrives, so the button reads Stop and a second
    // press cancels the request that is still pending.
    setPlaying(true);
    if (m_host)
        m_host->showSpinner(true);
    QPointer<CSTrackViewController> self(this);
    CSCommunityService::shared().requestStream(id, [self, id, request](const CSResult& result) {
        if (!self)
            return;
        if (self->m_host)
            self->m_host->showSpinner(false);
        if (request != self->m_playRequest || self->trackId() != id || !self->m_playing)
            return;
        if (!result.ok()) {
            self->setPlaying(false);
            // Not reached at all is the connection error; anything the service answered means no stream.
            if (self->m_host)
                self->m_host->showError(result.status == 0 && result.outcome == CSResult::Outcome::Failed
                        ? CSCommunityHost::kConnectionError
                        : CSCommunityHost::kStreamError);
            return;
        }
        Error error;
        // Stored before the player starts so stopPlayer and previewDidFinish can recognise this
        // stream as this screen's own.
        self->m_streamURL = result.value.stringValue();
        if (!KRPreviewPlayer::shared().play(self->m_streamURL, &error)) {
            logLine("The song could not be streamed: %s", error.description.c_str());
            self->setPlaying(false);
            if (self->m_host)
                self->m_host->showError(CSCommunityHost::kStreamError);
        }
    });
}

void CSTrackViewController::stopPlayer()
{
    // Raising the counter makes any stream answer still on its way stale.
    ++m_playRequest;
    // The shared player may have moved on to another screen's preview: that one plays on.
    KRPreviewPlayer& player = KRPreviewPlayer::shared();
    // All three conditions must hold: this screen is playing, it handed the player an address, and
    // the player still plays that same address.
    if (m_playing && !m_streamURL.empty() && player.location() == m_streamURL)
        player.stop();
    m_streamURL.clear();
    // Runs even when nothing was playing; setPlaying returns early when the state does not change.
    setPlaying(false);
}

void CSTrackViewController::setPlaying(bool playing)
{
    // Skips update() when the state is unchanged, so stopping an idle screen, as setTrack and the
    // destructor do, rewrites nothing.
    if (m_playing == playing)
        return;
    m_playing = playing;
    update();
}

void CSTrackViewController::previewDidFinish(const Value& info)
{
    // Ignored while no stream of this screen has been handed to the player, for example while its
    // address is still being fetched and m_streamURL is empty.
    if (!m_playing || m_streamURL.empty())
        return;
    m_streamURL.clear();
    setPlaying(false);
    // A finish with the failed key set shows the stream error; a normal end only turns the button
    // back to Play.
    if (info[kKRPreviewPlayerFailedKey].boolValue() && m_host)
        m_host->showError(CSCommunityHost::kStreamError);
}
