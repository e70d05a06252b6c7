/*
 * Pairs the path an import reads with the name and archive a message shows for it; shown() quotes
 * the name and adds the container through a localized phrase.
 */
#include "KRImportSource.h"

#include "Localization.h"
#include "Log.h"

namespace fs = std::filesystem;

KRImportSource::KRImportSource(fs::path file)
    : m_file(std::move(file))
    , m_name(m_file.filename().string())
{
}

KRImportSource::KRImportSource(fs::path file, std::string name, std::string container)
    : m_file(std::move(file))
    , m_name(std::move(name))
    , m_container(std::move(container))
{
}

std::string KRImportSource::shown() const
{
    const std::string name = "\"" + m_name + "\"";
    if (m_container.empty())
        return name;
    return formatString(localized("%s in \"%s\"").c_str(), name.c_str(), m_container.c_str());
}

// The member keeps its own file name and takes this source's shown name as its container, e.g.
// "drums.wav" in a folder known as "beat.zip".
KRImportSource KRImportSource::member(const fs::path& entry) const
{
    return KRImportSource(entry, entry.filename().string(), m_name);
}
