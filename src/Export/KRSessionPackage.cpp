/*
 * Builds and opens session packages. build() makes a private work folder, stage() copies the
 * session folder into it while skipping links and special files, and write() zips that copy with
 * minizip file by file through addFile(). open() runs under the g_opening mutex: it clears
 * leftover ".vtq-opening-" folders in Documents, unzips the package into a fresh one with size and
 * entry caps, and checks its JSON files. It then rewrites the session's UUID and Title, and only
 * then moves the folder to its final name. A scope guard removes open()'s work folder on every
 * return.
 */
#include "KRSessionPackage.h"

#include "AtomicFile.h"
#include "FileMove.h"
#include "KRSessionManager.h"
#include "Log.h"
#include "Sandbox.h"
#include "VNTemporaryFileURL.h"
#include "VNUUID.h"
#include "VNZipArchive.h"
#include "Value.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

Error packageError(int code, const std::string& text) { return Error::cocoa(code, text); }

// Session packages hold audio; a few gigabytes is far beyond any real one.
constexpr uint64_t kMaxPackageBytes = uint64_t(8) << 30;
// Passed with kMaxPackageBytes (8 << 30, that is 8 GiB) to VNZipArchive as the unpacking limits in
// open().
constexpr size_t kMaxPackageEntries = 10000;
// The hidden work folders of opens, in Documents beside the sessions (one rename away).
constexpr const char* kOpeningPrefix = ".vtq-opening-";

Error refusedPackage(const fs::path& package, const std::string& why)
{
    // Names only the package's file name, never its full path, in every refusal open() returns.
    return Error::cocoa(-2, "The session package " + package.filename().string() + " cannot be opened: " + why);
}

// What a file error of the unpacked session says without the path it names, that of a
// work folder of ours: the system's reason; any other error (a JSON text that is not
// valid) in its own words.
std::string withoutPath(const Error& error)
{
    // A POSIX error keeps only its numeric code, turned into the system's text; an error of any
    // other domain keeps its description whole.
    return error.domain == kPOSIXErrorDomain ? std::string(std::strerror(error.code)) : error.description;
}

// Why the unpacked session cannot be opened; empty when it can.
std::string unreadableSessionFiles(const fs::path& folder, Value& session)
{
    const fs::path sessionFile = folder / KRSessionManager::kSessionFileName;
    const std::string sessionName = std::string("\"") + KRSessionManager::kSessionFileName + "\"";
    // symlink_status rather than status: a Session.json that is a link counts as missing, so the
    // reader never follows a link out of the work folder.
    if (!fs::is_regular_file(fs::symlink_status(sessionFile)))
        return "it holds no " + sessionName;
    Error readError;
    std::optional<Value> read = Value::readJSONFile(sessionFile, &readError);
    if (!read)
        return "its " + sessionName + " cannot be read (" + withoutPath(readError) + ")";
    if (!read->isDictionary())
        return "its " + sessionName + " is not a JSON object";
    // `session` is filled only once the file is known to be a JSON object; open() writes it back
    // after changing UUID and Title.
    session = std::move(*read);
    std::error_code ec;
    // Only the folder's top level is read: subfolders are not entered, and Session.json itself,
    // names without ".json" and entries that are not regular files are skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry == sessionFile || entry.extension() != ".json" || !it->is_regular_file(ec))
            continue;
        if (!Value::readJSONFile(entry, &readError))
            return "its \"" + entry.filename().string() + "\" cannot be read (" + withoutPath(readError) + ")";
    }
    return {};
}

// One open at a time: each removes the work folders no open is using, and so does the
// launch.
std::mutex g_opening;

// Work folders that an earlier open left when its run ended half way.
void removeAbandonedOpenings(const fs::path& documents)
{
    std::error_code ec;
    std::vector<fs::path> abandoned;
    // Paths are gathered first and removed after the walk, so removals do not change the folder
    // while it is iterated; removal errors are ignored and a folder that stays is tried again next
    // time.
    for (fs::directory_iterator it(documents, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kOpeningPrefix))
            abandoned.push_back(it->path());
    for (const fs::path& folder : abandoned) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

// Copies one entry, recursing into folders. Links and anything that is neither folder nor regular
// file are left out but count as success, so only a real read or write failure stops stage().
bool copyEntry(const fs::path& from, const fs::path& to, Error* error)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec)
        return fail(error, Error::posix(ec.value(), "Could not read " + from.filename().string() + " of the session"));
    if (fs::is_symlink(status))
        return true; // a link may lead anywhere: never packaged
    if (fs::is_directory(status)) {
        // create_directory returns false with no error when the folder already exists; only a set
        // ec is a failure.
        if (!fs::create_directory(to, ec) && ec)
            return fail(error,
                Error::posix(ec.value(), "Could not copy the folder " + from.filename().string() + " of the session"));
        // The first failing child returns at once; an iteration error lands in ec and is checked
        // after the loop.
        for (const fs::directory_entry& entry : fs::directory_iterator(from, ec))
            if (!copyEntry(entry.path(), to / entry.path().filename(), error))
                return false;
        if (ec)
            return fail(error,
                Error::posix(ec.value(), "Could not read the folder " + from.filename().string() + " of the session"));
        return true;
    }
    if (!fs::is_regular_file(status))
        return true;
    // copy_options::none makes copy_file fail when `to` already exists; EIO is reported when it
    // returns false without an error code.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec)
        return fail(error,
            Error::posix(ec ? ec.value() : EIO, "Could not copy " + from.filename().string() + " of the session"));
    // The copy keeps the date the package records.
    fs::last_write_time(to, fs::last_write_time(from, ec), ec);
    return true;
}

zip_fileinfo entryInfo(const struct stat& info)
{
    // dosDate stays 0 so minizip takes the date from tmz_date; tm_mon stays zero-based and tm_year
    // (years since 1900) gets 1900 added to make the full year.
    zip_fileinfo zi {};
    std::tm local {};
    const std::time_t modified = info.st_mtime;
    localtime_r(&modified, &local);
    zi.tmz_date.tm_sec = uInt(local.tm_sec);
    zi.tmz_date.tm_min = uInt(local.tm_min);
    zi.tmz_date.tm_hour = uInt(local.tm_hour);
    zi.tmz_date.tm_mday = uInt(local.tm_mday);
    zi.tmz_date.tm_mon = uInt(local.tm_mon);
    zi.tmz_date.tm_year = uInt(local.tm_year + 1900);
    zi.dosDate = 0;
    zi.internal_fa = 0;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits of st_mode; the sum
    // goes into the upper 16 bits as the header's format states.
    zi.external_fa = uLong((info.st_mode & 07777) + 0x8000) << 16;
    return zi;
}

bool addFile(zipFile zip, const fs::path& file, const std::string& name, Error* error)
{
    struct stat info { };
    // stat supplies the date and size before the file is opened; write() only hands over regular
    // files.
    if (::stat(file.c_str(), &info) != 0)
        return fail(error, Error::posix(errno, "Could not read " + name + " for the package"));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(error, Error::posix(errno ? errno : EIO, "Could not read " + name + " for the package"));
    const zip_fileinfo zi = entryInfo(info);
    // Zip64 records are asked for only when the size does not fit in 32 bits.
    const int zip64 = uint64_t(info.st_size) >= 0xffffffffu ? 1 : 0;
    // Raw deflate (negative window bits) at zlib's default level, with no password, comment or
    // extra fields.
    if (zipOpenNewFileInZip3_64(zip, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
            Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, zip64)
        != ZIP_OK)
        return fail(error, packageError(-50, "Could not add " + name + " to the package"));
    std::vector<char> block(16384);
    bool ok = true;
    // The last short read still yields its gcount() bytes before eof ends the loop; a failed zip
    // write stops it too.
    while (ok && in) {
        in.read(block.data(), std::streamsize(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && zipWriteInFileInZip(zip, block.data(), unsigned(got)) != ZIP_OK)
            ok = false;
    }
    // bad() marks a real read error, unlike the eof and fail bits that end every normal read.
    if (in.bad())
        ok = false;
    // The entry is closed even after a failure, so write() can still call zipClose on the handle.
    if (zipCloseFileInZip(zip) != ZIP_OK)
        ok = false;
    if (!ok)
        return fail(error, packageError(-50, "Could not write " + name + " into the package (is the disk full?)"));
    return true;
}

} // namespace

// Example: "  .My/Song " becomes "  .My-Song ", then trimming drops the leading "  ." and the
// trailing space, giving "My-Song". Bytes of 0x80 and above pass unchanged, so UTF-8 text
// survives.
std::string KRSessionPackage::safeFileName(
    std::string_view title, std::string_view fallback, char replacement, bool trim)
{
    constexpr size_t kMaxBytes = 200;
    std::string out;
    for (unsigned char c : title)
        out += (c < 0x20 || c == 0x7f || c == '/') ? replacement : char(c);
    if (trim) {
        const size_t start = out.find_first_not_of(". ");
        out = start == std::string::npos ? std::string() : out.substr(start);
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
    }
    if (out.size() > kMaxBytes) {
        // Half a character would make the name invalid UTF-8.
        size_t cut = kMaxBytes;
        // Backs up over continuation bytes (10xxxxxx) to a character's first byte: for a
        // three-byte character starting at byte 199, out[200] is a continuation, so cut becomes
        // 199 and the name keeps 199 bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80)
            --cut;
        out.resize(cut);
    }
    // Trimming or cutting can leave nothing, as with a title of only dots; the fallback is then
    // returned as given.
    return out.empty() ? std::string(fallback) : out;
}

bool KRSessionPackage::stage(const fs::path& sessionFolder, const fs::path& staging, Error* error)
{
    std::error_code ec;
    // Any earlier staging folder goes first. create_directory then reports false for a missing
    // parent or an existing path; EEXIST is used when no code is set.
    fs::remove_all(staging, ec);
    if (!fs::create_directory(staging, ec))
        return fail(error, Error::posix(ec ? ec.value() : EEXIST, "Could not prepare the package folder"));
    if (!fs::is_directory(sessionFolder, ec))
        return fail(error, Error::posix(ENOENT, "The session has no folder to package"));
    for (const fs::directory_entry& entry : fs::directory_iterator(sessionFolder, ec))
        if (!copyEntry(entry.path(), staging / entry.path().filename(), error))
            return false;
    if (ec)
        return fail(error, Error::posix(ec.value(), "Could not read the session's folder"));
    return true;
}

bool KRSessionPackage::write(const fs::path& folder, const fs::path& package, Error* error)
{
    std::error_code ec;
    // The old package is deleted before zipOpen64 creates a new one; errno from that open is
    // reported, or EIO when it set none.
    fs::remove(package, ec);
    zipFile zip = zipOpen64(package.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return fail(error, Error::posix(errno ? errno : EIO, "Could not create the package"));
    bool ok = true;
    auto walker = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
    // Walks every level and stops at the first addFile failure or iteration error; only regular
    // files get entries, so folders and links add nothing.
    for (; ok && !ec && walker != fs::recursive_directory_iterator(); walker.increment(ec)) {
        const fs::file_status status = walker->symlink_status(ec);
        if (ec || !fs::is_regular_file(status))
            continue;
        const std::string name = walker->path().lexically_relative(folder).generic_string();
        ok = addFile(zip, walker->path(), name, error);
    }
    if (ok && ec)
        ok = fail(error, Error::posix(ec.value(), "Could not read the folder to package"));
    // zipClose runs whatever happened so the handle is freed; its failure is reported only when
    // nothing failed before, keeping the first error.
    if (zipClose(zip, nullptr) != ZIP_OK && ok)
        ok = fail(error, packageError(-50, "Could not finish the package (is the disk full?)"));
    // A failed write deletes the partial zip, so no half package remains.
    if (!ok)
        fs::remove(package, ec);
    return ok;
}

bool KRSessionPackage::build(
    const fs::path& sessionFolder, std::string_view title, fs::path& package, fs::path& workFolder, Error* error)
{
    // The work folder is the private temporary path plus "-package-XXXXXX", filled in by mkdtemp.
    // For the title "My/Song", staging is <work>/My-Song and the package <work>/My-Song.vtq.
    const fs::path base = VNTemporaryFileURL();
    if (base.empty())
        return fail(error, Error::posix(EACCES, "No private temporary folder for the package"));
    std::string pattern = base.string() + "-package-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return fail(error, Error::posix(errno, "Could not prepare the package"));
    // workFolder is set before staging or writing can fail, so on any later failure the caller
    // still learns which folder to remove.
    workFolder = pattern;
    const std::string name = safeFileName(title, "song");
    const fs::path staging = workFolder / name;
    package = workFolder / (name + "." + kExtension);
    if (!stage(sessionFolder, staging, error))
        return false;
    if (!write(staging, package, error))
        return false;
    std::error_code ec;
    // Only the staging copy is removed on success; the package stays in the work folder the caller
    // owns.
    fs::remove_all(staging, ec);
    return true;
}

void KRSessionPackage::removeAbandonedWorkFolders()
{
    // Takes the same mutex as open(), so it never deletes the folder of an open under way in this
    // process.
    const std::lock_guard lock(g_opening);
    removeAbandonedOpenings(Sandbox::documents());
}

bool KRSessionPackage::open(const fs::path& package, KRSessionManager& manager, fs::path* folder, Error* error)
{
    const std::lock_guard lock(g_opening);
    const fs::path documents = Sandbox::documents();
    // While g_opening is held, no other open in this process is using a prefixed folder, so all of
    // them are treated as abandoned.
    removeAbandonedOpenings(documents);
    std::string pattern = (documents / kOpeningPrefix).string() + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        return fail(
            error, refusedPackage(package, std::string("Documents cannot be written: ") + std::strerror(errno)));
    const fs::path work = pattern;
    // The destructor removes the work folder on every return, success included; after the move
    // only the emptied work folder remains to remove.
    struct RemoveWhenDone {
        fs::path folder;
        ~RemoveWhenDone()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { work };

    const fs::path unpacked = work / "session";
    VNZipArchive::Limits limits;
    limits.maxTotalBytes = kMaxPackageBytes;
    limits.maxEntries = kMaxPackageEntries;
    Error unzipError;
    // Unpacks into a "session" subfolder so the later move takes just that folder; the limits cap
    // total bytes and entry count.
    if (!VNZipArchive::unzip(package, unpacked, &unzipError, limits))
        return fail(error, refusedPackage(package, unzipError.description));
    Value session;
    if (const std::string why = unreadableSessionFiles(unpacked, session); !why.empty())
        return fail(error, refusedPackage(package, why));

    // The manager picks a free name from the package's stem; Title copies the chosen stem so it
    // matches a suffixed name such as "Demo-2".
    const fs::path destination = manager.recommendedURLForTitle(package.stem().string());
    session.set("UUID", uuidString());
    session.set("Title", destination.stem().string());
    Error writeError;
    if (!session.writeJSONFile(unpacked / KRSessionManager::kSessionFileName, &writeError))
        return fail(error, refusedPackage(package, "its session cannot be written (" + withoutPath(writeError) + ")"));
    Error moveError;
    // The move into Documents is the last step that can fail, so any refusal before it leaves no
    // session folder there.
    if (!moveItem(unpacked, destination, &moveError))
        return fail(error,
            refusedPackage(package,
                "its session cannot be stored in Documents as " + destination.filename().string() + " ("
                    + withoutPath(moveError) + ")"));
    syncFolder(documents);
    logLine("Opened the session package %s into %s", package.filename().c_str(), destination.filename().c_str());
    // `folder` may be null when the caller needs only the result.
    if (folder)
        *folder = destination;
    return true;
}
