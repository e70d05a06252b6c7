#pragma once

// The Documents browser: the audio files the add menu imports, directly in a folder
// (Documents by default), one level, extensions compared without regard to case; an
// unreadable or missing folder gives an empty list. Main thread only.

#include "KRPlayableItemsViewController.h"

#include <filesystem>

class KRDocumentsImportController : public KRPlayableItemsViewController {
    Q_OBJECT
public:
    explicit KRDocumentsImportController(const std::filesystem::path& root, QObject* parent = nullptr);
    // The browser of Documents.
    static KRDocumentsImportController* controller();

    static std::vector<KRPlayableItem> itemsOfFolder(const std::filesystem::path& root);
};
