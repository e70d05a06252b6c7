/*
 * Wraps a shared DisplayLink whose frame callback runs the given function, and counts live
 * wrappers in a global that invalidate lowers once, so destruction after invalidation leaves the
 * count unchanged.
 */
#include "VNDisplayLink.h"

#include "MainRunLoop.h"

namespace {
int g_liveLinks = 0;
}

VNDisplayLink::VNDisplayLink(std::function<void()> callback, QObject* parent)
    : QObject(parent)
    , m_link(DisplayLink::create([callback = std::move(callback)](DisplayLink&) { callback(); }))
{
    ++g_liveLinks;
}

VNDisplayLink::~VNDisplayLink() { invalidate(); }

void VNDisplayLink::invalidate()
{
    if (!m_link)
        return;
    m_link->invalidate();
    m_link.reset();
    --g_liveLinks;
}

int VNDisplayLink::liveLinks() { return g_liveLinks; }
