#pragma once

// Undo and redo stacks of action groups.
//
// - Each registration is the inverse of a change just made, tagged with a target
//   (identity only) so that an object going away can remove its actions.
// - With groupsByEvent (the default) the first registration outside any group opens
//   a group that closes when the current main-loop pass ends, so one user event is
//   one undo step.
// - undo() runs the newest group's actions newest first; what they register goes to
//   the redo stack as one group. redo() runs that group; its registrations go back to
//   the undo stack. A registration made neither while undoing nor redoing clears the
//   redo stack.
// - Registration can be disabled; disable and enable nest.
// - levelsOfUndo (0 = unlimited) bounds the number of groups kept per stack.
// - A group carries the name of the edit it undoes ("Delete Segment"), given by the
//   code that made the edit; undoing it names its redo group the same.
// - Observers hear of every change of canUndo, canRedo and the two names, so menus
//   follow the stacks.
//
// Main thread only.

#include "MainRunLoop.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

class UndoManager {
public:
    using Action = std::function<void()>;

    explicit UndoManager(MainRunLoop& loop = MainRunLoop::main());
    UndoManager(const UndoManager&) = delete;
    UndoManager& operator=(const UndoManager&) = delete;

    // The action owns what it captures; `target` only names it for removal.
    void registerUndo(const void* target, Action action);
    // Holds the target weakly: the action does nothing once the target is gone.
    template <class T>
    void registerUndo(const std::shared_ptr<T>& target, std::type_identity_t<std::function<void(T&)>> action)
    {
        registerUndo(static_cast<const void*>(target.get()), [weak = std::weak_ptr<T>(target), action] {
            if (std::shared_ptr<T> strong = weak.lock())
                action(*strong);
        });
    }

    void undo();
    void redo();
    bool canUndo() const;
    bool canRedo() const;

    // Names the edit being registered (the open group), or the newest undo step when no
    // group is open. The last name given to a group wins; names given while undoing or
    // redoing are ignored (the step keeps its own).
    void setActionName(std::string name);
    // Names the edit being registered now (the open group) as setActionName does; nothing
    // while registration is off or no group is open, where the newest step is another
    // edit's.
    void nameOpenStep(std::string name);
    // The names of the steps undo() and redo() would take; empty when unnamed or none.
    std::string undoActionName() const;
    std::string redoActionName() const;

    // `observer` runs (main thread) after canUndo, canRedo or a name changed. The id
    // removes it; an observer must not outlive what it captures.
    using Observer = std::function<void()>;
    int addChangeObserver(Observer observer);
    void removeChangeObserver(int id);
    bool isUndoing() const { return m_undoing; }
    bool isRedoing() const { return m_redoing; }

    void beginUndoGrouping();
    void endUndoGrouping();
    int groupingLevel() const { return int(m_openGroups.size()); }
    bool groupsByEvent() const { return m_groupsByEvent; }
    void setGroupsByEvent(bool groupsByEvent) { m_groupsByEvent = groupsByEvent; }

    void disableUndoRegistration();
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const { return m_disabled == 0; }

    size_t levelsOfUndo() const { return m_levelsOfUndo; }
    void setLevelsOfUndo(size_t levels);

    // Clears both stacks and any open group. Registration stays as it is: a caller that
    // disabled it around a session change (which clears the history) enables it after.
    void removeAllActions();
    // Removes the target's actions from both stacks and from open groups.
    void removeAllActionsWithTarget(const void* target);

private:
    struct Entry {
        const void* target;
        Action action;
    };
    struct Group {
        std::vector<Entry> entries;
        std::string name;
        bool empty() const { return entries.empty(); }
    };
    struct State {
        bool canUndo = false, canRedo = false;
        std::string undoName, redoName;
        bool operator==(const State&) const = default;
    };

    void closeEventGroup(uint64_t generation);
    void discard(std::deque<Group>& stack);
    void trim(std::deque<Group>& stack) const;
    void perform(std::deque<Group>& from, bool undoing);
    State state() const;
    // Tells the observers when the state differs from what they heard last.
    void changed();

    MainRunLoop& m_loop;
    std::deque<Group> m_undoStack; // newest at the back
    std::deque<Group> m_redoStack;
    std::vector<Group> m_openGroups;
    int m_disabled = 0;
    size_t m_levelsOfUndo = 0;
    bool m_groupsByEvent = true;
    bool m_eventGroupOpen = false;
    // Tells a pending end-of-pass close which event group it was meant for.
    uint64_t m_eventGeneration = 0;
    bool m_undoing = false;
    bool m_redoing = false;
    std::vector<std::pair<int, Observer>> m_observers;
    int m_nextObserverId = 1;
    State m_told;
    // End-of-pass closes hold this weakly, so the manager may go before they run.
    std::shared_ptr<UndoManager*> m_self;
};
