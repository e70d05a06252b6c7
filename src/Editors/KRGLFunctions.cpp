/*
 * Keeps one process-wide table of OpenGL ES entry points, resolved through a Qt context, and a
 * pointer to the table that drawing uses. loadReal fills the real table once, install swaps in
 * another table, and current returns whichever is installed.
 */
#include "KRGLFunctions.h"

#include "Log.h"

#include <QOpenGLContext>

namespace {

KRGLFunctions g_real;
// Starts at the real table, so current() works before any install.
KRGLFunctions* g_current = &g_real;

} // namespace

bool KRGLFunctions::load(QOpenGLContext* context)
{
    bool ok = true;
// A missing entry point is logged and left null, but resolving goes on, so one pass logs every
// missing name.
#define KRGL_RESOLVE(ret, name, args)                                                                                  \
    name = reinterpret_cast<ret(*) args>(context->getProcAddress("gl" #name));                                         \
    if (!name) {                                                                                                       \
        logLine("OpenGL ES entry point gl%s is missing", #name);                                                       \
        ok = false;                                                                                                    \
    }
    KRGL_FUNCTIONS(KRGL_RESOLVE)
#undef KRGL_RESOLVE
    return ok;
}

bool KRGLFunctions::complete() const
{
    bool ok = true;
#define KRGL_CHECK(ret, name, args) ok = ok && name != nullptr;
    KRGL_FUNCTIONS(KRGL_CHECK)
#undef KRGL_CHECK
    return ok;
}

KRGLFunctions& KRGLFunctions::current() { return *g_current; }

bool KRGLFunctions::loadReal(QOpenGLContext* context)
{
    // The resolved pointers dispatch to whichever context is current, so one load serves every view.
    if (g_real.complete())
        return true;
    // A table left partial by an earlier failed load is resolved again in full.
    return g_real.load(context);
}

KRGLFunctions* KRGLFunctions::install(KRGLFunctions* table)
{
    // Returned so the caller can reinstall it later.
    KRGLFunctions* previous = g_current;
    g_current = table ? table : &g_real;
    return previous;
}
