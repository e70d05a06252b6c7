#pragma once

// The SoundCloud share screen: what the song is called, whether everyone may hear it,
// its tags (separated by commas; a tag may hold spaces) and the cover it goes up with.
// Share answers the choices, Cancel (or Escape, or closing the screen) answers none;
// the answer comes once. The upload itself is the sharing overlay's. Main thread only.

#include "VNShareFlow.h"
#include "VNViewController.h"

#include <QPointer>

class QCheckBox;
class QLineEdit;

class KRSoundCloudShareViewController : public VNViewController {
    Q_OBJECT
public:
    using Share = VNShareFlow::SoundCloudShare;

    KRSoundCloudShareViewController(
        Share proposal, VNShareFlow::SoundCloudShareCompletion completion, QObject* parent = nullptr);
    ~KRSoundCloudShareViewController() override;

    // The choices as the fields hold them now.
    Share currentChoice() const;
    void share();
    void cancel();
    QAction* shareAction() const { return m_shareAction; }
    QAction* cancelAction() const { return m_cancelAction; }

    // "hip hop, vornak" <-> {"hip hop", "vornak"}.
    static QString joinTags(const std::vector<std::string>& tags);
    static std::vector<std::string> splitTags(const QString& text);

signals:
    void dismissRequested();

protected:
    QWidget* loadView() override;

private:
    void answer(std::optional<Share> chosen);

    Share m_proposal;
    VNShareFlow::SoundCloudShareCompletion m_completion;
    QPointer<QLineEdit> m_titleField;
    QPointer<QCheckBox> m_publicSwitch;
    QPointer<QLineEdit> m_tagsField;
    QAction* m_shareAction;
    QAction* m_cancelAction;
};
