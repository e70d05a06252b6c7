#pragma once

// The base of every screen that saves, closes or replaces the current session (the
// session menu, the sessions list, the new-session form, the current-session screen,
// the add menu). It holds the questions those flows ask; the work itself is the
// model's (KRSessionSaver):
//
// - saving: an untitled session is first named through the "Save As..." prompt (whose
//   Save button stays disabled while the name is blank), then saved;
// - closing: a titled session is saved, an untitled empty one deleted; an untitled one
//   with content is first asked about (Cancel, Save under a name, or Delete Session)
//   while it is still current. Only then is the session taken down; a close that is
//   cancelled or fails leaves the session current, so nothing of it is lost;
// - a save that would put a second session of one title in Documents asks first, keeping
//   both unless the user chooses to replace the other.
//
// Each screen works on the model it is given, and its session manager; the flows that
// outlive a screen are given the model too. Completions run exactly once, on the main
// thread. Screens of this family also get accessible, named rows: each row's objectName
// is its action or bound key.
//
// Main thread only.

#include "Error.h"
#include "KRSessionSaver.h"
#include "VNAlertViewDelegate.h"
#include "VNTableViewController.h"

#include <functional>
#include <memory>

class KRModel;
class KRSessionManager;
class KRSoundSession;
class VNAlertView;

class KRSessionController : public VNTableViewController, public VNAlertViewDelegate {
    Q_OBJECT
public:
    using Completion = std::function<void(bool success, const Error& error)>;

    KRSessionController(KRModel& model, const QString& schemeName, QObject* parent = nullptr);

    // Asks for a title when the session has none (a cancelled prompt reports NO with
    // NSCocoaErrorDomain 3072), then saves it to its recommended folder.
    // The flows outlive the screen that started them (a menu closes while its prompt is up).
    static void saveSession(KRModel& model, std::shared_ptr<KRSoundSession> session, Completion completion);
    // Saves, deletes or asks, then takes the session down (when current). On failure,
    // or when the user cancelled (isCancelledByUser), the session is current as before.
    static void closeSession(KRModel& model, std::shared_ptr<KRSoundSession> session, Completion completion);
    // NSCocoaErrorDomain 3072: the user cancelled a prompt.
    static constexpr int kCancelledByUserCode = KRSessionSaver::kCancelledByUserCode;
    static bool isCancelledByUser(const Error& error);

    // Replaces the current session by a new 44100 Hz, 16-bit one with its default
    // track, with an empty undo history. The way out of every failed close or open.
    static void makeFreshSession(KRModel& model);

    // The name alerts: Save only while the trimmed name holds a character.
    bool respondsToShouldEnableFirstOtherButton() const override { return true; }
    bool alertViewShouldEnableFirstOtherButton(VNAlertView* alert) override;

    // No section titles and one-point headers on every session screen.
    QString titleForHeader(VNTableView*, int) override { return {}; }
    double heightForHeader(VNTableView*, int) override { return 1.0; }
    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

    // Whether the screen's Cancel can act now (Escape does nothing while it cannot).
    virtual bool canCancel() const { return true; }

    // Shows a form (wrapped in a navigation stack) in a dialog over the window's root
    // screen (Return runs its create:, Escape its cancel:), or in a window of its own
    // before the root screen exists. With windowStaysClosable the root screen takes no
    // input while the form shows, yet the window can still be closed (the first launch's
    // form, which nothing lies behind).
    static void presentFormSheet(VNViewController* form, bool windowStaysClosable = false);
    // Closes the form or list that `screen` is shown in.
    static void dismissFormSheet(VNViewController* screen);

    KRModel& model() const { return m_model; }
    KRSessionManager& manager() const;

protected:
    // The flows above on this screen's model.
    void saveSession(std::shared_ptr<KRSoundSession> session, Completion completion) const
    {
        saveSession(m_model, std::move(session), std::move(completion));
    }
    void closeSession(std::shared_ptr<KRSoundSession> session, Completion completion) const
    {
        closeSession(m_model, std::move(session), std::move(completion));
    }
    void makeFreshSession() const { makeFreshSession(m_model); }

private:
    // A save under a title another session of Documents already shows: the user is asked
    // first (Cancel, Keep Both as the default, or Replace, which deletes the other once the
    // save succeeded). `save` runs unless cancelled, and wraps its completion with `wrap`.
    using Wrap = std::function<Completion(Completion)>;
    using SaveStep = std::function<void(const Wrap& wrap)>;
    static void askIfTitleTaken(KRModel& model, const std::shared_ptr<KRSoundSession>& session, const QString& title,
        SaveStep save, std::function<void()> cancelled);

    KRModel& m_model;
};
