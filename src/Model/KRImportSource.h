#pragma once

// A file an import reads, and what the user knows it as. What is read is often the
// application's own copy under a private name: a Dropbox download, a song converted from
// the music folder, a member unpacked from a stem archive into a folder of ours. The user
// knows none of those paths, so every message of an import names the file by shown(),
// never by the path it reads; the path goes to the log only.
//
// A plain value; any thread.

#include <filesystem>
#include <string>

class KRImportSource {
public:
    // A file read where the user keeps it (chosen in Documents, opened from the desktop):
    // named by its own file name. Implicit, as that is what a bare path is.
    KRImportSource(std::filesystem::path file);
    // A copy the user knows as `name`, out of the archive `container` when not empty.
    KRImportSource(std::filesystem::path file, std::string name, std::string container = {});

    const std::filesystem::path& file() const { return m_file; }
    const std::string& name() const { return m_name; }
    // How a message names it: "take.wav", or "drums.wav" in "beat.zip", quotes included.
    std::string shown() const;
    // An entry of this source's folder, known by its own name inside what this source is
    // known as (the archive a stem folder was unpacked from).
    KRImportSource member(const std::filesystem::path& entry) const;

private:
    std::filesystem::path m_file;
    std::string m_name;
    std::string m_container;
};
