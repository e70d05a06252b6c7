#include "UndoManager.h"

#include "Log.h"

#include <algorithm>

UndoManager::UndoManager(MainRunLoop& loop) : m_loop(loop), m_self(std::make_shared<UndoManager*>(this)) { }

void UndoManager::registerUndo(const void* target, Action action)
{
    if (m_disabled > 0)
        return;
    if (!m_undoing && !m_redoing)
        discard(m_redoStack);
    if (m_openGroups.empty()) {
        if (!m_groupsByEvent) {
            logLine("UndoManager: an action registered outside any group is dropped");
            return;
        }
        beginUndoGrouping();
        m_eventGroupOpen = true;
        const uint64_t generation = ++m_eventGeneration;
        m_loop.atEndOfPass([self = std::weak_ptr<UndoManager*>(m_self), generation] {
            if (auto manager = self.lock())
                (*manager)->closeEventGroup(generation);
        });
    }
    m_openGroups.back().push_back(Entry {target, std::move(action)});
}

void UndoManager::closeEventGroup(uint64_t generation)
{
    if (!m_eventGroupOpen || generation != m_eventGeneration)
        return;
    if (m_openGroups.size() != 1) {
        logLine("UndoManager: %zu groups still open at the end of an event", m_openGroups.size());
        return;
    }
    endUndoGrouping();
}

void UndoManager::beginUndoGrouping() { m_openGroups.emplace_back(); }

void UndoManager::endUndoGrouping()
{
    if (m_openGroups.empty()) {
        logLine("UndoManager: endUndoGrouping without a group");
        return;
    }
    Group group = std::move(m_openGroups.back());
    m_openGroups.pop_back();
    if (!m_openGroups.empty()) {
        // A nested group becomes part of its parent.
        Group& parent = m_openGroups.back();
        parent.insert(parent.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
        return;
    }
    m_eventGroupOpen = false;
    if (group.empty())
        return;
    std::deque<Group>& stack = m_undoing ? m_redoStack : m_undoStack;
    stack.push_back(std::move(group));
    trim(stack);
}

void UndoManager::trim(std::deque<Group>& stack) const
{
    while (m_levelsOfUndo > 0 && stack.size() > m_levelsOfUndo) {
        Group doomed = std::move(stack.front());
        stack.pop_front();
    }
}

void UndoManager::perform(std::deque<Group>& from, bool undoing)
{
    if (m_undoing || m_redoing) {
        logLine("UndoManager: %s from inside an undo or redo is ignored", undoing ? "undo" : "redo");
        return;
    }
    if (m_groupsByEvent && m_openGroups.size() == 1)
        endUndoGrouping();
    if (!m_openGroups.empty()) {
        logLine("UndoManager: %s with an open group is ignored", undoing ? "undo" : "redo");
        return;
    }
    if (from.empty())
        return;
    Group group = std::move(from.back());
    from.pop_back();
    bool& flag = undoing ? m_undoing : m_redoing;
    flag = true;
    beginUndoGrouping();
    for (auto it = group.rbegin(); it != group.rend(); ++it)
        it->action();
    if (!m_openGroups.empty())
        endUndoGrouping();
    flag = false;
}

void UndoManager::undo() { perform(m_undoStack, true); }

void UndoManager::redo() { perform(m_redoStack, false); }

bool UndoManager::canUndo() const
{
    if (!m_undoStack.empty())
        return true;
    return m_groupsByEvent && m_openGroups.size() == 1 && !m_openGroups.front().empty();
}

bool UndoManager::canRedo() const { return !m_redoStack.empty(); }

void UndoManager::disableUndoRegistration() { ++m_disabled; }

void UndoManager::enableUndoRegistration()
{
    if (m_disabled == 0) {
        logLine("UndoManager: enableUndoRegistration without a matching disable");
        return;
    }
    --m_disabled;
}

void UndoManager::setLevelsOfUndo(size_t levels)
{
    m_levelsOfUndo = levels;
    trim(m_undoStack);
    trim(m_redoStack);
}

// An action may own the last reference to an object whose destructor removes that
// object's actions from this manager. Actions are therefore destroyed only once the
// stacks they came from are consistent again, never in the middle of changing them.
void UndoManager::discard(std::deque<Group>& stack)
{
    std::deque<Group> doomed = std::move(stack);
    stack.clear();
}

void UndoManager::removeAllActions()
{
    std::deque<Group> undo = std::move(m_undoStack);
    std::deque<Group> redo = std::move(m_redoStack);
    std::vector<Group> open = std::move(m_openGroups);
    m_undoStack.clear();
    m_redoStack.clear();
    m_openGroups.clear();
    m_eventGroupOpen = false;
    ++m_eventGeneration;
    m_disabled = 0;
}

void UndoManager::removeAllActionsWithTarget(const void* target)
{
    std::vector<Entry> doomed;
    auto strip = [target, &doomed](Group& group) {
        for (Entry& entry : group)
            if (entry.target == target)
                doomed.push_back(std::move(entry));
        std::erase_if(group, [target](const Entry& entry) { return entry.target == target; });
    };
    for (std::deque<Group>* stack : {&m_undoStack, &m_redoStack}) {
        for (Group& group : *stack)
            strip(group);
        std::erase_if(*stack, [](const Group& group) { return group.empty(); });
    }
    for (Group& group : m_openGroups)
        strip(group);
}
