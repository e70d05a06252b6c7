/*
 * Keeps undo and redo stacks of action groups plus a stack of open groups. registerUndo() appends
 * to the innermost open group; when none is open, it opens one and schedules its close at the end
 * of the main-loop pass. endUndoGrouping() merges nested groups into their parent and pushes the
 * outermost onto a stack. perform() replays a group in reverse inside a fresh group, so its
 * registrations become the opposite step. Mutations end in changed(), which notifies observers
 * only when the visible state differs.
 */
#include "UndoManager.h"

#include "Log.h"

#include <algorithm>

UndoManager::UndoManager(MainRunLoop& loop)
    : m_loop(loop)
    , m_self(std::make_shared<UndoManager*>(this))
{
}

void UndoManager::registerUndo(const void* target, Action action)
{
    if (m_disabled > 0)
        return;
    // Only a fresh edit clears redo; registrations made by undo or redo actions must keep the
    // other stack.
    if (!m_undoing && !m_redoing)
        discard(m_redoStack);
    if (m_openGroups.empty()) {
        if (!m_groupsByEvent) {
            logLine("UndoManager: an action registered outside any group is dropped");
            return;
        }
        beginUndoGrouping();
        m_eventGroupOpen = true;
        // Example: if undo() already closed event group 3 and a new registration opened group 4,
        // the pending close for 3 sees 3 ≠ 4 and does nothing.
        const uint64_t generation = ++m_eventGeneration;
        m_loop.atEndOfPass([self = std::weak_ptr<UndoManager*>(m_self), generation] {
            if (auto manager = self.lock())
                (*manager)->closeEventGroup(generation);
        });
    }
    m_openGroups.back().entries.push_back(Entry { target, std::move(action) });
    changed();
}

void UndoManager::closeEventGroup(uint64_t generation)
{
    if (!m_eventGroupOpen || generation != m_eventGeneration)
        return;
    // A group begun during the event and not yet ended keeps the event group open; this is logged
    // and left for endUndoGrouping().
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
        parent.entries.insert(parent.entries.end(), std::make_move_iterator(group.entries.begin()),
            std::make_move_iterator(group.entries.end()));
        if (!group.name.empty())
            parent.name = std::move(group.name);
        return;
    }
    m_eventGroupOpen = false;
    // An empty outermost group is dropped, so a begin and end with no registration leave the
    // stacks untouched.
    if (group.empty())
        return;
    // Groups ended while redoing go to the undo stack, like ordinary edits.
    std::deque<Group>& stack = m_undoing ? m_redoStack : m_undoStack;
    stack.push_back(std::move(group));
    trim(stack);
    changed();
}

void UndoManager::trim(std::deque<Group>& stack) const
{
    while (m_levelsOfUndo > 0 && stack.size() > m_levelsOfUndo) {
        // The group is moved out, so its actions are destroyed only after pop_front, once the
        // stack is consistent. With a limit of 3 and a fourth group pushed, the oldest goes.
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
    // A single pending open group is closed first, so the edit just made is the one undone.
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
    m_openGroups.back().name = group.name;
    // Reverse order reverts later changes before earlier ones.
    for (auto it = group.entries.rbegin(); it != group.entries.rend(); ++it)
        it->action();
    // An action that called removeAllActions() leaves no group to end.
    if (!m_openGroups.empty())
        endUndoGrouping();
    flag = false;
    changed();
}

void UndoManager::undo() { perform(m_undoStack, true); }

void UndoManager::redo() { perform(m_redoStack, false); }

bool UndoManager::canUndo() const
{
    if (!m_undoStack.empty())
        return true;
    // A non-empty event group that is still open counts, because perform() would close it before
    // undoing.
    return m_groupsByEvent && m_openGroups.size() == 1 && !m_openGroups.front().empty();
}

bool UndoManager::canRedo() const { return !m_redoStack.empty(); }

void UndoManager::setActionName(std::string name)
{
    // The step being undone keeps its name for the redo, whatever the undo's setters say.
    if (m_undoing || m_redoing)
        return;
    if (!m_openGroups.empty())
        m_openGroups.front().name = std::move(name);
    else if (!m_undoStack.empty())
        m_undoStack.back().name = std::move(name);
    changed();
}

void UndoManager::nameOpenStep(std::string name)
{
    if (isUndoRegistrationEnabled() && !m_openGroups.empty())
        setActionName(std::move(name));
}

std::string UndoManager::undoActionName() const
{
    if (m_groupsByEvent && m_openGroups.size() == 1 && !m_openGroups.front().empty())
        return m_openGroups.front().name;
    return m_undoStack.empty() ? std::string() : m_undoStack.back().name;
}

std::string UndoManager::redoActionName() const
{
    return m_redoStack.empty() ? std::string() : m_redoStack.back().name;
}

int UndoManager::addChangeObserver(Observer observer)
{
    const int id = m_nextObserverId++;
    m_observers.emplace_back(id, std::move(observer));
    return id;
}

void UndoManager::removeChangeObserver(int id)
{
    std::erase_if(m_observers, [id](const auto& entry) { return entry.first == id; });
}

UndoManager::State UndoManager::state() const { return { canUndo(), canRedo(), undoActionName(), redoActionName() }; }

void UndoManager::changed()
{
    // Halfway through an undo the stacks say nothing yet; perform() tells once done.
    if (m_undoing || m_redoing)
        return;
    State now = state();
    // Comparing with the last state told keeps observers from hearing repeats, such as a second
    // registration into the same open group.
    if (now == m_told)
        return;
    m_told = std::move(now);
    // An observer may remove itself.
    const auto observers = m_observers;
    // The loop walks the copy: an observer added meanwhile waits for the next change, and one
    // removed by another observer still runs this round.
    for (const auto& entry : observers)
        entry.second();
}

void UndoManager::disableUndoRegistration() { ++m_disabled; }

void UndoManager::enableUndoRegistration()
{
    if (m_disabled == 0) {
        logLine("UndoManager: enableUndoRegistration without a matching disable");
        return;
    }
    // The count never drops below zero.
    --m_disabled;
}

void UndoManager::setLevelsOfUndo(size_t levels)
{
    m_levelsOfUndo = levels;
    // Lowering the limit trims both stacks at once; 0 trims nothing.
    trim(m_undoStack);
    trim(m_redoStack);
    changed();
}

// An action may own the last reference to an object whose destructor removes that
// object's actions from this manager. Actions are therefore destroyed only once the
// stacks they came from are consistent again, never in the middle of changing them.
void UndoManager::discard(std::deque<Group>& stack)
{
    // The groups are destroyed when doomed goes out of scope, after changed() has run.
    std::deque<Group> doomed = std::move(stack);
    stack.clear();
    changed();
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
    // Bumping the generation turns any pending end-of-pass close into a no-op.
    ++m_eventGeneration;
    changed();
}

void UndoManager::removeAllActionsWithTarget(const void* target)
{
    // Removed entries are kept in doomed and destroyed only on return, after the stacks and open
    // groups are consistent.
    std::vector<Entry> doomed;
    auto strip = [target, &doomed](Group& group) {
        for (Entry& entry : group.entries)
            if (entry.target == target)
                doomed.push_back(std::move(entry));
        std::erase_if(group.entries, [target](const Entry& entry) { return entry.target == target; });
    };
    for (std::deque<Group>* stack : { &m_undoStack, &m_redoStack }) {
        for (Group& group : *stack)
            strip(group);
        // Stack groups left empty are removed; open groups stay even when emptied, so begin and
        // end calls still match.
        std::erase_if(*stack, [](const Group& group) { return group.empty(); });
    }
    for (Group& group : m_openGroups)
        strip(group);
    changed();
}
