#pragma once

// Texts the editors draw every frame, kept in storage that lives across frames so that a warm
// frame allocates nothing: lane labels are made again only when a lane's title, number or
// selection changes; the playhead's time is formatted into a buffer and measured from the
// advances of its characters in the application's font. Main thread only.

#include <QByteArray>
#include <QFont>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a lane's label says of its track besides the title.
struct KRLaneState {
    bool selected = false;
    bool muted = false;
    bool operator==(const KRLaneState&) const = default;
};

class KRLaneLabels {
public:
    // The UTF-8 label of lane `index`; make(title, state) builds it when it changed.
    std::string_view label(std::size_t index, const std::string& title, KRLaneState state,
        const std::function<QString(const std::string&, KRLaneState)>& make);

private:
    struct Label {
        std::string title;
        KRLaneState state;
        bool made = false;
        QByteArray text;
    };
    std::vector<Label> m_labels;
};

class KRPlayheadLabel {
public:
    // Formats the time (hours, minutes, seconds and milliseconds, as the time ruler writes them).
    void setTime(double seconds);
    const char* text() const { return m_text.data(); }
    // Its width in points in the application's font at `pointSize`.
    double width(double pointSize);

private:
    std::array<char, 48> m_text {};
    QFont m_base;
    double m_pointSize = 0;
    std::array<double, 128> m_advances {};
};
