#pragma once

// The "New Session" form: name, genre, author, tempo (whole beats per minute from 10
// to 600: a typed fraction is dropped, a value outside is held to the range), sample rate (8000 to 96000 Hz), sample
// format (16, 24 bits or float) and time signature (2/4, 3/4, 4/4). Create closes the current session (which may ask to
// save it), then makes the new one in a free folder of Documents named after its title, makes it current with its armed
// "mic" track and posts "Model.KRNewSessionCreatedNotification". A blank name is refused with a message. On the very
// first launch the form cannot be cancelled (Escape, like its disabled Cancel, does nothing);
// closing it with its close button closes the window, which quits.
//
// Main thread only.

#include "KRSessionController.h"
#include "KRSoundSession.h"

#include <optional>

class KRNewSessionViewController : public KRSessionController {
    Q_OBJECT
public:
    explicit KRNewSessionViewController(KRModel& model, QObject* parent = nullptr);

    QString sessionName() const { return m_sessionName; }
    void setSessionName(const QString& name) { m_sessionName = name; }
    QString genre() const { return m_genre; }
    QString author() const { return m_author; }
    double tempo() const { return m_tempo; }
    // Takes the whole part, within the tempo range; a value that is not a number is ignored.
    void setTempo(double tempo);
    uint32_t sampleRate() const { return m_sampleRate; }
    int32_t sampleFormat() const { return m_sampleFormat; }
    KRTimeSignature timeSignature() const { return m_timeSignature; }
    bool canCancel() const override { return m_canCancel; }

    static QString sampleFormatText(int32_t format);

    // The choice lists push onto the form's navigation stack.
    void selectSampleRate();
    void selectSampleFormat();
    void selectTimeSignature();
    // Answers whether the session was made (or its making waits for the close of the
    // current one).
    bool create();
    void cancel();

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

    // What the form holds when Create is pressed.
    struct Settings {
        QString name, genre, author;
        double tempo = 120;
        uint32_t sampleRate = 44100;
        int32_t sampleFormat = 16;
        KRTimeSignature timeSignature { 4, 4 };
    };
    Settings settings() const;
    // Makes the session of the settings current; `poster` is the notification's object.
    static bool makeSession(KRModel& model, const Settings& settings, const void* poster);

protected:
    void viewDidLoad() override;

private:
    void pushChoice(
        const QString& title, const QStringList& items, size_t selected, std::function<void(size_t)> chosen);

    QString m_sessionName;
    QString m_genre;
    QString m_author;
    double m_tempo = 120.0;
    uint32_t m_sampleRate = 44100;
    int32_t m_sampleFormat = 16;
    KRTimeSignature m_timeSignature { 4, 4 };
    bool m_canCancel = true;
};
