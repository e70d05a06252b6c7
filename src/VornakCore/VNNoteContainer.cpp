/*
 * Keeps a segment's notes in one vector and, once publishedNotes() has been called, publishes a
 * fresh whole-array snapshot after every edit through its methods. Each edit first checks the note
 * against the MIDI tick limit, then changes the vector, then calls publishIfLive(). Until a
 * publisher exists, edits copy nothing.
 */
#include "VNNoteContainer.h"

#include <algorithm>
#include <cstring>

VNNoteContainer::VNNoteContainer() = default;

VNNoteContainer::~VNNoteContainer() = default;

bool VNNoteContainer::addNote(const VNNoteInfo& note)
{
    if (!fitsInFile(note))
        return false;
    m_notes.push_back(note);
    publishIfLive();
    return true;
}

bool VNNoteContainer::insertNote(const VNNoteInfo& note, size_t index)
{
    if (!fitsInFile(note))
        return false;
    m_notes.insert(m_notes.begin() + std::ptrdiff_t(std::min(index, m_notes.size())), note);
    publishIfLive();
    return true;
}

bool VNNoteContainer::insertNote(const VNNoteInfo& note, VNDuplicates duplicates)
{
    if (!fitsInFile(note))
        return false;
    // The scan stops at the first note that starts later, so notes sharing a position keep their
    // insertion order. The duplicate test therefore sees only notes at the same position that come
    // before that stop.
    const int64_t position = note.position();
    auto it = m_notes.begin();
    for (; it != m_notes.end(); ++it) {
        const int64_t existing = it->position();
        if (existing > position)
            break;
        if (existing == position && duplicates == VNDuplicates::Refused && it->note == note.note
            && it->duration == note.duration && it->velocity == note.velocity)
            return false;
    }
    m_notes.insert(it, note);
    publishIfLive();
    return true;
}

void VNNoteContainer::removeNoteAtIndex(size_t index)
{
    if (index >= m_notes.size())
        return;
    m_notes.erase(m_notes.begin() + std::ptrdiff_t(index));
    publishIfLive();
}

void VNNoteContainer::removeAllNotes()
{
    m_notes.clear();
    publishIfLive();
}

std::unique_ptr<VNNoteContainer> VNNoteContainer::copy() const
{
    // The publisher is not carried over, so the copy publishes nothing until it is asked, and its
    // selection starts at 0.
    auto copy = std::make_unique<VNNoteContainer>();
    copy->m_notes = m_notes;
    return copy;
}

std::vector<uint8_t> VNNoteContainer::encode() const
{
    std::vector<uint8_t> data(m_notes.size() * sizeof(VNNoteInfo));
    if (!data.empty())
        std::memcpy(data.data(), m_notes.data(), data.size());
    return data;
}

std::unique_ptr<VNNoteContainer> VNNoteContainer::decode(const uint8_t* data, size_t length)
{
    auto container = std::make_unique<VNNoteContainer>();
    // Whole records only: with 16-byte records, 40 bytes give two notes and the last 8 bytes are
    // ignored.
    container->m_notes.resize(length / sizeof(VNNoteInfo));
    if (!container->m_notes.empty())
        std::memcpy(container->m_notes.data(), data, container->m_notes.size() * sizeof(VNNoteInfo));
    return container;
}

std::shared_ptr<const SnapshotPublisher<VNNoteSnapshot>> VNNoteContainer::publishedNotes()
{
    // The first call seeds the publisher with the current notes. From then on each edit copies the
    // whole array, so one edit costs time in proportion to the note count.
    if (!m_publisher)
        m_publisher
            = std::make_shared<SnapshotPublisher<VNNoteSnapshot>>(std::make_unique<const VNNoteSnapshot>(m_notes));
    return m_publisher;
}

void VNNoteContainer::publishIfLive()
{
    if (m_publisher)
        m_publisher->publish(VNNoteSnapshot(m_notes));
}
