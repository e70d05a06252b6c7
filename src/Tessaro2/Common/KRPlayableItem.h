#pragma once

// One row of the import and radio browsers: what it stands for (a local path or an
// http(s) URL; previewed and imported), up to three lines of text and a duration.

#include <QImage>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

struct KRPlayableItem {
    bool enabled = true; // looks active and takes clicks
    bool isDirectory = false; // shows a disclosure indicator
    std::string URL; // empty: nothing to preview
    QString title;
    double duration = 0; // seconds; shown when above 0
    QImage artwork; // carried, not shown
    QString album; // second line (a Dropbox file's size text)
    QString artist; // third line

    // Whether the browsers offer a file of this name: the audio files the track factory
    // imports, compared without regard to case. MIDI files are not among them: opening
    // one makes no track.
    static bool isAcceptedName(std::string_view fileName);
    // "%02d:%02d" of whole minutes and remaining whole seconds; empty at 0 or below.
    static QString durationText(double seconds);
    // "1.2 MB", "340 KB", "12 bytes".
    static QString sizeText(uint64_t bytes);
};
