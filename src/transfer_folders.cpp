// Folders on this computer: the listing a viewer asks for, the walk that
// turns a folder tree into a batch of files, and private temporary folders.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "lock_order.h"
#include "sockets.h"
#include "transfer.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace transfer {

namespace {

// Deleter for the Dir handle below, so each folder opened in the walk or the listing is closed on
// every exit path, including the early continue and return paths.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

enum class Kind { File, Folder, Other };

// Trusts d_type when the file system fills it in, and stats only DT_UNKNOWN entries relative to
// the open folder without following links. So a link to a folder counts as Other, and an entry
// whose stat fails is skipped as Other.
Kind kind_of(DIR* d, const dirent* ent) {
    switch (ent->d_type) {
        case DT_REG:
            return Kind::File;
        case DT_DIR:
            return Kind::Folder;
        case DT_UNKNOWN: {
            struct stat st {};
            if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
            if (S_ISREG(st.st_mode)) return Kind::File;
            if (S_ISDIR(st.st_mode)) return Kind::Folder;
            return Kind::Other;
        }
        default:
            return Kind::Other;
    }
}

// True only for exactly "." and "..", so names like ".profile" or "..x" still pass.
bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Avoids a double slash when dir is the root: "/" with "etc" gives "/etc", while "/a" with "b"
// gives "/a/b".
std::string join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The folder's text with the walk's base removed.
std::string relative_text(const std::string& dir, const std::string& base) {
    // With base "/home/u" and dir "/home/u/pics/2020", the prefix leaves "/pics/2020" and the loop
    // below strips the slash, giving "pics/2020".
    std::string_view rest = dir;
    if (!base.empty() && rest.starts_with(base)) rest.remove_prefix(base.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return utf8::lossy(rest);
}

// Created on first use and shared by every later call; if newlocale fails it yields the null
// locale, which lower_case checks before using it.
locale_t unicode_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// The open folder is the withheld one.
bool withheld_dir(DIR* d, const WithheldFolder& withheld) {
    // With nothing withheld, the fstat is skipped.
    if (withheld.empty()) return false;
    struct stat st {};
    return ::fstat(::dirfd(d), &st) == 0 && withheld.is(st);
}

}  // namespace

// Depth first, using a stack of folder paths; folders that cannot be opened are skipped silently.
// A withheld folder is skipped with its whole subtree, and the flag is only ever set to true,
// never cleared.
std::vector<BatchEntry> walk_folder(const fs::path& root, std::size_t max_files, const WithheldFolder& withheld,
                                    bool* withheld_met) {
    // Trailing slashes are dropped so parent_path is the folder above the root: "/home/u/pics/"
    // gives base "/home/u", and each file keeps "pics/..." with the root's own name.
    std::string top = root.string();
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const std::string base = fs::path(top).parent_path().string();
    std::vector<BatchEntry> out;
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
        // The limit is checked only before opening a folder, so the folder being read adds all of
        // its files.
        if (out.size() >= max_files) break;
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        Dir d(::opendir(dir.c_str()));
        if (!d) continue;
        if (withheld_dir(d.get(), withheld)) {
            if (withheld_met) *withheld_met = true;
            continue;
        }
        // Computed once per folder and shared by all of its files.
        const std::string rel = relative_text(dir, base);
        while (const dirent* ent = ::readdir(d.get())) {
            if (is_dot(ent->d_name)) continue;
            switch (kind_of(d.get(), ent)) {
                case Kind::File:
                    out.push_back(BatchEntry{join(dir, ent->d_name), rel});
                    break;
                case Kind::Folder:
                    stack.push_back(join(dir, ent->d_name));
                    break;
                case Kind::Other:
                    break;  // symbolic links, devices, sockets, FIFOs
            }
        }
    }
    return out;
}

// Invalid UTF-8 is first made lossy so decode can step i over whole characters. Without the UTF-8
// locale, only ASCII A-Z are lowered.
std::string lower_case(std::string_view s) {
    const std::string text = utf8::lossy(s);
    const locale_t loc = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8::decode(text, i);
        if (loc != static_cast<locale_t>(0))
            c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
        else if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        utf8::append(out, c);
    }
    return out;
}

// Folders sort before files, then names compare case-insensitively; both names are lowered again
// on every comparison.
bool listing_order(const FolderEntry& a, const FolderEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower_case(a.name) < lower_case(b.name);
}

Result<Listing> list_folder(std::string_view path, const WithheldFolder& withheld) {
    const std::string text = utf8::lossy(path);
    if (utf8::trim(text).empty()) return Listing{};  // no drive letters on this platform
    // An embedded NUL would cut the path short at c_str, so it is reported as not existing.
    if (text.find('\0') != std::string::npos) return fail("o caminho não existe");
    struct stat st {};
    // stat follows links, so a link to a folder is listed as that folder.
    if (::stat(text.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return fail("o caminho não existe");
        return fail(sockets::os_error(err));
    }
    if (!S_ISDIR(st.st_mode)) return fail("não é uma pasta");
    Dir d(::opendir(text.c_str()));
    if (!d) return fail(sockets::os_error(errno));

    struct Keyed {
        std::string key;
        FolderEntry entry;
    };
    std::vector<Keyed> items;
    while (const dirent* ent = ::readdir(d.get())) {
        if (is_dot(ent->d_name)) continue;
        // An entry whose fstatat fails is still listed, with size 0 and as a file; because links
        // are not followed, a link shows as a file with the link's own size.
        FolderEntry e{utf8::lossy(ent->d_name), 0, false};
        struct stat est {};
        if (::fstatat(::dirfd(d.get()), ent->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) {
            if (withheld.is(est)) continue;  // as if it were not there
            if (S_ISDIR(est.st_mode))
                e.is_dir = true;
            else
                e.size = static_cast<std::uint64_t>(est.st_size);
        }
        // The key is lowered once per entry rather than per comparison, and stable_sort keeps
        // readdir order among equal keys.
        std::string key = lower_case(e.name);
        items.push_back(Keyed{std::move(key), std::move(e)});
    }
    std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;
    });
    // Keeps the path text as the caller gave it, not its lossy form.
    Listing out{std::string(path), {}};
    out.entries.reserve(items.size());
    for (auto& k : items) out.entries.push_back(std::move(k.entry));
    return out;
}

fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

Result<fs::path> make_private_temp_dir(std::string_view prefix) {
    const fs::path root = temp_root();
    std::error_code ec;
    // Errors here are ignored; mkdtemp reports any real failure.
    fs::create_directories(root, ec);
    std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp rewrites the X's in templ in place, so templ becomes the created folder's path.
    if (::mkdtemp(templ.data()) == nullptr) return fail(sockets::os_error(errno));
    return fs::path(templ);
}

namespace {

// Every live scratch folder is kept here so remove_scratch_folders can delete whatever is left.
struct ScratchRegistry {
    OrderedMutex mu{LockRank::ScratchFolders};
    std::set<fs::path> folders;
};

ScratchRegistry& scratch_registry() {
    // Never destroyed: a session thread may still drop a folder while the process ends.
    static union Holder {
        ScratchRegistry r;
        Holder() : r() {}
        ~Holder() {}
    } holder;
    return holder.r;
}

}  // namespace

ScratchFolder::ScratchFolder(fs::path p) : path_(std::move(p)) {
    // An empty path registers nothing, and remove then does nothing for it.
    if (path_.empty()) return;
    auto& reg = scratch_registry();
    std::lock_guard lk(reg.mu);
    reg.folders.insert(path_);
}

void ScratchFolder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // Failures are ignored: the folder is unregistered even if deleting it failed, and clearing
    // path_ makes a second call do nothing.
    fs::remove_all(path_, ec);  // links inside are removed, never followed
    auto& reg = scratch_registry();
    std::lock_guard lk(reg.mu);
    reg.folders.erase(path_);
    path_.clear();
}

void remove_scratch_folders() {
    auto& reg = scratch_registry();
    std::lock_guard lk(reg.mu);
    // Deletes every registered folder under the lock; ScratchFolder objects keep their paths, so a
    // later remove() only repeats the deletion of a folder already gone.
    for (const auto& p : reg.folders) {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
    reg.folders.clear();
}

}  // namespace transfer
