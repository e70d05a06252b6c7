#pragma once

// One community track: its title, author, counts and comments, a Play button that
// streams the song through the preview player (https only; a song the service does not
// stream shows the host's error 5001), a Like button that likes or un-likes it, a field
// to post a comment, and its page in the browser. A like and a posted comment are
// recorded in the user's own activity list (MeActivitySharedClass); an un-like records
// nothing. The song stops when another track is shown, when the screen goes, and on
// stopPlayer().
//
// Main thread only.

#include "CSCommunityService.h"
#include "NotificationCenter.h"
#include "VNViewController.h"

#include "Value.h"

#include <QPointer>

#include <functional>

class CSCommunityHost;
class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class CSTrackViewController : public VNViewController {
    Q_OBJECT
public:
    explicit CSTrackViewController(CSCommunityHost* host, QObject* parent = nullptr);
    ~CSTrackViewController() override;

    const Value& track() const { return m_track; }
    void setTrack(Value track);
    // Shows the track and asks for its counts and comments again.
    void refresh();

    // Likes the track, or un-likes it when the user already does.
    void toggleLike();
    // Posts the comment field's text.
    void postComment();
    // The track's page ("permalink_url") in the browser; https addresses only.
    void openInBrowser();
    // Plays the song, or stops it while it plays.
    void togglePlay();
    void stopPlayer();
    bool isPlaying() const { return m_playing; }

    QAction* likeAction() const { return m_likeAction; }
    QAction* commentAction() const { return m_commentAction; }
    QAction* browserAction() const { return m_browserAction; }
    QAction* playAction() const { return m_playAction; }
    QLineEdit* commentField();
    QLabel* titleLabel();
    // Play: what a song is opened for, and harmless under a stray Return.
    QWidget* keyboardTarget() override;

protected:
    QWidget* loadView() override;

private:
    int64_t trackId() const { return m_track["id"].integerValue(); }
    bool isLiked() const { return m_track["user_favorite"].boolValue(); }
    void update();
    void requestComments();
    void requestLikes();
    void play();
    void setPlaying(bool playing);
    void previewDidFinish(const Value& info);
    // Runs one of the user's own requests on this track under the host's spinner; `done`
    // runs when it succeeded and the screen still shows that track.
    void act(const std::function<void(CSCommunityService::Completion)>& request, std::function<void()> done);

    CSCommunityHost* m_host;
    Value m_track;
    QPointer<QLabel> m_title;
    QPointer<QLabel> m_author;
    QPointer<QLabel> m_counts;
    QPointer<QPushButton> m_like;
    QPointer<QLineEdit> m_comment;
    QPointer<QListWidget> m_comments;
    QAction* m_likeAction = nullptr;
    QAction* m_commentAction = nullptr;
    QAction* m_browserAction = nullptr;
    QAction* m_playAction = nullptr;
    QPointer<QPushButton> m_play;
    bool m_playing = false;
    std::string m_streamURL; // what the preview player was given for this song
    // Counts play requests, so a stream answer for an older one is dropped.
    uint64_t m_playRequest = 0;
    NotificationCenter::Token m_finishObserver;
};
