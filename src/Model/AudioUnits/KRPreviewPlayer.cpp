/*
 * Previews always fail with an error; stop only clears the location, and isPlaying always answers
 * false.
 */
#include "KRPreviewPlayer.h"

KRPreviewPlayer& KRPreviewPlayer::shared()
{
    static KRPreviewPlayer player;
    return player;
}

bool KRPreviewPlayer::play(const std::string&, Error* error)
{
    return fail(error, Error::cocoa(-1, "Previews are not available yet"));
}

void KRPreviewPlayer::stop() { m_location.clear(); }

bool KRPreviewPlayer::isPlaying() const { return false; }
