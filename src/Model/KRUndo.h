#pragma once

// The process-wide holder of the application's one undo manager and of the undo
// folder, Documents/"Undo Files", where the files of removed tracks wait in case the
// removal is undone. Main thread only.

#include "UndoManager.h"

#include <cstdint>
#include <filesystem>
#include <memory>

class KRUndo {
public:
    // Created on first use, never released.
    static KRUndo& sharedModel();

    const std::shared_ptr<UndoManager>& undoManager() const { return m_undoManager; }
    void setUndoManager(std::shared_ptr<UndoManager> undoManager) { m_undoManager = std::move(undoManager); }
    // 1 from creation; nothing reads it.
    int32_t undoState() const { return m_undoState; }
    void setUndoState(int32_t undoState) { m_undoState = undoState; }

    std::filesystem::path UndoFolderPath() const;
    // Removes whatever is at the undo folder's path (links themselves, never what they
    // point to), makes the folder anew and excludes it from backup. False, logged,
    // when the folder cannot be made; a failed exclusion leaves the folder usable.
    bool createUndoFolder();
    // YES when the item was marked; a missing item or a failure is logged and answers NO.
    bool addSkipBackupAttributeToItemAtURL(const std::filesystem::path& url) const;

private:
    KRUndo();
    KRUndo(const KRUndo&) = delete;
    KRUndo& operator=(const KRUndo&) = delete;

    int32_t m_undoState = 0;
    std::shared_ptr<UndoManager> m_undoManager;
};
