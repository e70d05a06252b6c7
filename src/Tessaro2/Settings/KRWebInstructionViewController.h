#pragma once

// The video tutorials. The desktop has a browser, so the page opens there (through
// the desktop services, an http or https address from the setting
// "InstructionsURL"); this screen says where it went, offers to open it again and
// closes with Done. Main thread only.

#include "VNViewController.h"

#include <cstdint>
#include <string>

class QLabel;
class QPushButton;

class KRWebInstructionViewController : public VNViewController {
    Q_OBJECT
public:
    static constexpr const char* kURLSetting = "InstructionsURL";
    static constexpr const char* kDefaultURL = "https://www.youtube.com/results?search_query=Tessaro2+tutorial";

    explicit KRWebInstructionViewController(QObject* parent = nullptr);

    // Wrapped in a navigation stack titled "Instructions", presented over the root screen.
    static KRWebInstructionViewController* present();

    static std::string tutorialURL();
    // Hands the page to the browser; the status line says it is opening, then, once the
    // opener has ended, whether a browser took it. The window is not held meanwhile.
    // False when nothing could be started.
    bool loadUrl();
    void done();
    QString status() const;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

private:
    static QString noBrowser(const std::string& why);
    void showStatus(const QString& text);
    QLabel* m_status = nullptr;
    QPushButton* m_again = nullptr;
    QPushButton* m_done = nullptr;
    QString m_statusText;
    // Only the latest opening's end is told.
    uint64_t m_attempt = 0;
};
