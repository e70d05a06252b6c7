#include "VNDisplayLink.h"

#include <QTimer>

#include <vector>

namespace {

struct Clock {
    QTimer* timer = nullptr;
    std::map<unsigned, std::function<void()>> links;
    unsigned nextId = 1;
    unsigned long long frames = 0;
};

Clock& linkClock()
{
    static Clock c;
    return c;
}

void tick()
{
    Clock& c = linkClock();
    ++c.frames;
    // A callback may add or invalidate links: walk a snapshot of the ids.
    std::vector<unsigned> ids;
    ids.reserve(c.links.size());
    for (const auto& entry : c.links)
        ids.push_back(entry.first);
    for (unsigned id : ids) {
        auto it = c.links.find(id);
        if (it != c.links.end()) {
            auto callback = it->second;
            callback();
        }
    }
}

void updateTimer()
{
    Clock& c = linkClock();
    if (!c.timer) {
        c.timer = new QTimer;
        c.timer->setTimerType(Qt::PreciseTimer);
        c.timer->setInterval(1000 / VNDisplayLink::kFramesPerSecond);
        QObject::connect(c.timer, &QTimer::timeout, tick);
    }
    if (c.links.empty())
        c.timer->stop();
    else if (!c.timer->isActive())
        c.timer->start();
}

} // namespace

VNDisplayLink::VNDisplayLink(std::function<void()> callback, QObject* parent)
    : QObject(parent)
{
    Clock& c = linkClock();
    m_id = c.nextId++;
    c.links[m_id] = std::move(callback);
    updateTimer();
}

VNDisplayLink::~VNDisplayLink() { invalidate(); }

void VNDisplayLink::invalidate()
{
    if (!m_id)
        return;
    linkClock().links.erase(m_id);
    m_id = 0;
    updateTimer();
}

int VNDisplayLink::liveLinks() { return int(linkClock().links.size()); }

unsigned long long VNDisplayLink::framesFired() { return linkClock().frames; }

void VNDisplayLink::fireAll() { tick(); }
