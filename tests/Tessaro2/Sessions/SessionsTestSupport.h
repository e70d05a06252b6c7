#pragma once

// The session screens' tests: one offscreen QApplication, a model of each test's own
// (the shipped inputs and outputs, stand-in effect plug-ins), alerts recorded instead
// of shown, and a main run loop the test drives (Qt's posted events are delivered on
// every pass).

#include "KRModel.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "VNAlertView.h"

#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KRSoundSession;

// Records, at each change of the model's current session, whether undo registration
// was on then, and what was logged meanwhile: a session is made current with
// registration off, and the flow enables it again without a complaint.
class SessionChangeWatch {
public:
    explicit SessionChangeWatch(KRModel& model);
    ~SessionChangeWatch();
    // The log since the watch began; ends the capture (call once).
    std::string log();
    std::vector<bool> registrationOn;

private:
    KRModel& m_model;
    NotificationCenter::Token m_token;
    bool m_capturing = true;
};

class SessionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs the main loop and Qt's events until `done` or 20 s.
    bool waitFor(const std::function<bool()>& done, double seconds = 20);
    // The newest alert still shown, null when none.
    VNAlertView* shownAlert() const;
    // Types the text into the alert's field (when it has one) and taps the button.
    void answer(VNAlertView* alert, int button, const QString& text = {});
    // A titled session saved in Documents under its title, made current.
    std::shared_ptr<KRSoundSession> savedSession(const std::string& title);
    // A new untitled session made current.
    std::shared_ptr<KRSoundSession> untitledSession();

    KRModel& model() const { return *m_model; }
    MainRunLoop& loop = MainRunLoop::main();

private:
    static std::unique_ptr<KRModel> makeModel();
    // Made before the members of a test fixture and gone after them: its screens and
    // actions work on it.
    std::unique_ptr<KRModel> m_model = makeModel();

protected:
    std::vector<VNAlertView*> alerts;
};
