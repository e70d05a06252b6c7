#pragma once

#include "Error.h"

#include <functional>
#include <string>
#include <vector>

// The only way the core reaches the interface. The interface installs the slots at
// start; tests install fakes. A slot left empty makes its call do nothing, so the
// core runs headless. Main thread only, like the interface behind it.
class UserInterfaceHooks {
public:
    // Each piece of long work has a progress overlay of its own, named by the number
    // showProgress gave it: a take's save during an import, or an import during a render,
    // neither takes the other's overlay down. The first call with a number shows its
    // overlay with a localized message; later calls only change the message, and
    // none shows it again once hidden (a late word of progress from a worker thread).
    std::function<void(int progress, const std::string& localizedMessage)> progressShown;
    // Removes that overlay; nothing when it is not shown.
    std::function<void(int progress)> progressHidden;
    // Gives that overlay the share of the work done (0 to 1), read on the main thread as
    // the work goes on, and a Cancel button (and Escape) that calls `cancel` once.
    // Hiding the overlay ends both.
    std::function<void(int progress, std::function<double()> fraction, std::function<void()> cancel)> progressTracked;
    // Tells the user in passing that something was done (a save), in the window's status
    // line; nothing to answer.
    std::function<void(const std::string& localizedMessage)> statusShown;
    // Tells the user of a failed operation ("Processing Error" with the description).
    std::function<void(const Error& error)> errorShown;
    // Tells the user something with a single button (localized texts).
    std::function<void(const std::string& title, const std::string& message, const std::string& button)> messageShown;
    // Asks for one line of text, with a cancel and a confirming button (localized
    // texts). The answer comes later, on the main thread: whether the confirming button
    // was chosen, and the text. With the slot empty nobody is asked and nothing answers.
    using TextAnswer = std::function<void(bool confirmed, const std::string& text)>;
    std::function<void(const std::string& title, const std::string& message, const std::string& cancel,
        const std::string& confirm, TextAnswer answer)>
        textRequested;

    // Shows an alert with a cancel button and further buttons (localized texts); the
    // answer comes later, on the main thread, with the chosen button's index: 0 for the
    // cancel button, then the others in order. With the slot empty nothing answers.
    using ButtonAnswer = std::function<void(int buttonIndex)>;
    std::function<void(const std::string& title, const std::string& message, const std::string& cancel,
        const std::vector<std::string>& others, ButtonAnswer answer)>
        alertRequested;

    // The process-wide set the interface fills.
    static UserInterfaceHooks& installed()
    {
        static UserInterfaceHooks hooks;
        return hooks;
    }

    // Shows a new overlay and answers its number, never 0.
    static int showProgress(const std::string& localizedMessage)
    {
        static int last = 0;
        const int progress = ++last;
        if (auto& slot = installed().progressShown)
            slot(progress, localizedMessage);
        return progress;
    }
    static void updateProgress(int progress, const std::string& localizedMessage)
    {
        if (auto& slot = installed().progressShown; slot && progress)
            slot(progress, localizedMessage);
    }
    static void hideProgress(int progress)
    {
        if (auto& slot = installed().progressHidden; slot && progress)
            slot(progress);
    }
    static void trackProgress(int progress, std::function<double()> fraction, std::function<void()> cancel)
    {
        if (auto& slot = installed().progressTracked; slot && progress)
            slot(progress, std::move(fraction), std::move(cancel));
    }
    static void showStatus(const std::string& localizedMessage)
    {
        if (auto& slot = installed().statusShown)
            slot(localizedMessage);
    }
    static void showError(const Error& error)
    {
        if (auto& slot = installed().errorShown)
            slot(error);
    }
    static void showMessage(const std::string& title, const std::string& message, const std::string& button)
    {
        if (auto& slot = installed().messageShown)
            slot(title, message, button);
    }
    static void requestAlert(const std::string& title, const std::string& message, const std::string& cancel,
        const std::vector<std::string>& others, ButtonAnswer answer)
    {
        if (auto& slot = installed().alertRequested)
            slot(title, message, cancel, others, std::move(answer));
    }
    static void requestText(const std::string& title, const std::string& message, const std::string& cancel,
        const std::string& confirm, TextAnswer answer)
    {
        if (auto& slot = installed().textRequested)
            slot(title, message, cancel, confirm, std::move(answer));
    }
};
