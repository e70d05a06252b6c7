#pragma once

// The holder of a model's undo manager (KRModel::undo()), and the undo folder,
// Documents/"Undo Files", where the files of removed tracks wait in case the removal is
// undone. One per model: screens, editors and model objects reach it through the model
// (or the session) they were given, and a test makes its own model, so nothing has to
// be reset between tests. Main thread only.

#include "UndoManager.h"

#include <cstdint>
#include <filesystem>
#include <memory>

class KRUndo {
public:
    KRUndo();
    KRUndo(const KRUndo&) = delete;
    KRUndo& operator=(const KRUndo&) = delete;

    const std::shared_ptr<UndoManager>& undoManager() const { return m_undoManager; }
    void setUndoManager(std::shared_ptr<UndoManager> undoManager) { m_undoManager = std::move(undoManager); }
    // 1 from creation; nothing reads it.
    int32_t undoState() const { return m_undoState; }
    void setUndoState(int32_t undoState) { m_undoState = undoState; }

    // The folder is the sandbox's, the same for every model of the process.
    static std::filesystem::path UndoFolderPath();
    // Removes whatever is at the undo folder's path (links themselves, never what they
    // point to), makes the folder anew and excludes it from backup. False, logged,
    // when the folder cannot be made; a failed exclusion leaves the folder usable.
    static bool createUndoFolder();
    // YES when the item was marked; a missing item or a failure is logged and answers NO.
    static bool addSkipBackupAttributeToItemAtURL(const std::filesystem::path& url);

private:
    int32_t m_undoState = 0;
    std::shared_ptr<UndoManager> m_undoManager;
};
