/*
 * Keeps one opened copy of the bundled kit under a mutex: openAhead opens it on a background
 * thread and flags the opening, while kit() waits on the condition variable for that flag to clear
 * and opens synchronously only when the kept copy is missing, closed or of another format.
 */
#include "KRMetronomeKit.h"

#include "Sandbox.h"
#include "ThreadName.h"
#include "VNSoundKit.h"

KRMetronomeKit::~KRMetronomeKit()
{
    std::thread opener;
    {
        std::lock_guard lock(m_mutex);
        // The thread is taken out under the lock but joined outside it, because the opener locks
        // the mutex before it ends.
        opener = std::move(m_opener);
    }
    if (opener.joinable())
        opener.join();
}

std::shared_ptr<VNSoundKit> KRMetronomeKit::kit(const StreamDescription& format)
{
    std::unique_lock lock(m_mutex);
    m_opened.wait(lock, [&] { return !m_opening; });
    if (keeps(format))
        return m_kept;
    auto kit = open(format);
    if (kit)
        m_kept = kit;
    return kit;
}

void KRMetronomeKit::openAhead(const StreamDescription& format)
{
    std::thread finished;
    {
        std::lock_guard lock(m_mutex);
        if (m_opening || keeps(format))
            return;
        m_opening = true;
        // Any previous opener has already cleared m_opening, so it is joined after the lock is
        // released.
        finished = std::move(m_opener);
        m_opener = std::thread([this, format] {
            nameCurrentThread("KRMetronomeKit");
            auto kit = open(format);
            std::lock_guard done(m_mutex);
            if (kit)
                m_kept = std::move(kit);
            m_opening = false;
            m_opened.notify_all();
        });
    }
    if (finished.joinable())
        finished.join();
}

bool KRMetronomeKit::keeps(const StreamDescription& format) const
{
    return m_kept && m_kept->isOpen() && m_kept->outputStreamFormat() == format;
}

std::shared_ptr<VNSoundKit> KRMetronomeKit::open(const StreamDescription& format)
{
    auto kit = std::make_shared<VNSoundKit>(Sandbox::resource("Metronome.vornaksoundkit"));
    kit->setOutputStreamFormat(format);
    return kit->open() ? kit : nullptr;
}
