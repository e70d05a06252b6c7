#pragma once

// One community track: its title, author, counts and comments, a Like button that
// likes or un-likes it, a field to post a comment, and its page in the browser. A like
// and a posted comment are recorded in the user's own activity list
// (MeActivitySharedClass); an un-like records nothing.
//
// Main thread only.

#include "CSCommunityService.h"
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

    QAction* likeAction() const { return m_likeAction; }
    QAction* commentAction() const { return m_commentAction; }
    QAction* browserAction() const { return m_browserAction; }
    QLineEdit* commentField();
    QLabel* titleLabel();

protected:
    QWidget* loadView() override;

private:
    int64_t trackId() const { return m_track["id"].integerValue(); }
    bool isLiked() const { return m_track["user_favorite"].boolValue(); }
    void update();
    void requestComments();
    void requestLikes();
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
};
