/*
 * Gives the timeline instrument base class empty renderer callbacks, so an instrument overrides
 * only the overlay it draws.
 */
#include "KRTimelineInstrument.h"

KRTimelineInstrument::~KRTimelineInstrument() = default;

void KRTimelineInstrument::openGLViewDidChangeScaleFactor(KROpenGLView*, double) { }

void KRTimelineInstrument::openGLViewRenderContent(KROpenGLView*, const QRectF&) { }

void KRTimelineInstrument::openGLViewRenderContent(KROpenGLView*) { }
