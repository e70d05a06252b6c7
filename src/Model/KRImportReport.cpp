/*
 * Counts imports in m_running as they begin and end, while gathering imported files, left-out
 * tracks and failures. Every end schedules a single tell for the next main-loop turn, and that
 * tell speaks only when no import is still running. tell() takes the gathered totals and resets
 * them, so the next batch starts from zero.
 */
#include "KRImportReport.h"

#include "KRTrackImport.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserInterfaceHooks.h"

#include <algorithm>
#include <utility>

void KRImportReport::begin() { ++m_running; }

void KRImportReport::imported(size_t leftOut, const Error& failure)
{
    ++m_imported;
    m_leftOut += leftOut;
    // A failure with an empty description stands for no failure, so nothing is kept.
    if (!failure.description.empty())
        m_failures.push_back(failure);
    endOne();
}

void KRImportReport::failed(const Error& error)
{
    m_failures.push_back(error);
    endOne();
}

void KRImportReport::ended() { endOne(); }

void KRImportReport::endOne()
{
    // Guarded so that an end without a matching begin cannot wrap the unsigned count.
    if (m_running > 0)
        --m_running;
    tellSoon();
}

void KRImportReport::tellSoon()
{
    if (m_tellPending)
        return;
    m_tellPending = true;
    // Captured weakly, so a report destroyed before the next turn is not kept alive and the task
    // then does nothing.
    MainRunLoop::main().dispatchAsync([weak = weak_from_this()] {
        const std::shared_ptr<KRImportReport> self = weak.lock();
        if (!self)
            return;
        self->m_tellPending = false;
        // If another import began meanwhile, nothing is told now; that import's own end schedules
        // the tell again.
        if (self->m_running == 0)
            self->tell();
    });
}

void KRImportReport::tell()
{
    const size_t imported = std::exchange(m_imported, 0);
    const size_t leftOut = std::exchange(m_leftOut, 0);
    std::vector<Error> failures = std::exchange(m_failures, {});
    // A lone failure with nothing imported is shown as that error itself rather than as a summary.
    if (imported == 0 && failures.size() == 1) {
        UserInterfaceHooks::showError(failures.front());
        return;
    }
    std::vector<std::string> lines;
    if (imported == 1)
        lines.push_back(localized("Opened file was successfully imported"));
    else if (imported > 1)
        lines.push_back(formatString(localized("%zu files were successfully imported.").c_str(), imported));
    if (leftOut > 0)
        lines.push_back(KRTrackImport::leftOutText(leftOut));
    // Each failure as it was given; the same words for several files are said once.
    for (const Error& failure : failures)
        if (std::find(lines.begin(), lines.end(), failure.description) == lines.end())
            lines.push_back(failure.description);
    if (lines.empty())
        return;
    std::string message;
    for (const std::string& line : lines)
        message += (message.empty() ? "" : "\n") + line;
    // No failures gives Complete; failures alongside imported files give Incomplete; failures with
    // nothing imported give Failed.
    const std::string title = failures.empty() ? localized("Import Complete")
        : imported > 0                         ? localized("Import Incomplete")
                                               : localized("Import Failed");
    UserInterfaceHooks::showMessage(title, message, localized("OK"));
}
