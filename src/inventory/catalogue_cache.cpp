// vorex -- the catalogue as read once per run: kept while the file stays the
// same one, and read ahead on a thread of its own while the start-up
// commands run.
#include "inventory/catalogue.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace catalogue_index {

namespace {

/// A file's identity: the cached stream stands for it while it is unchanged.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
    /// The size as a hint for parse().
    size_t size_hint() const { return static_cast<size_t>(std::max<off_t>(size, 0)); }
};

struct cache_entry {
    std::string path;
    file_identity identity;
    document doc;
};

std::optional<cache_entry>& cache() {
    static std::optional<cache_entry> entry;
    return entry;
}

file_identity identity_of(const struct stat& status) {
    return file_identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                         status.st_ctim};
}

/// A read of the catalogue on its own thread, and what it found.
struct prefetch_state {
    std::thread worker;
    std::string path;
    file_identity identity;  ///< the file as it was when the read began
    std::optional<document> doc;

    ~prefetch_state() { join(); }
    void join() {
        if (worker.joinable()) {
            worker.join();
        }
    }
};

prefetch_state& prefetched() {
    static prefetch_state state;
    return state;
}

}  // namespace

void prefetch(const char* path) {
    prefetch_state& state = prefetched();
    if (path == nullptr || state.worker.joinable() || state.doc || cache()) {
        return;
    }
    struct stat status {};
    if (stat(path, &status) != 0 || S_ISDIR(status.st_mode)) {
        return;
    }
    state.path = path;
    state.identity = identity_of(status);
    // Signals go to the main thread, whose waits and holds expect them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        state.worker = std::thread(
            [&state] { state.doc = parse(state.path.c_str(), state.identity.size_hint()); });
    } catch (const std::system_error&) {
        // No thread to be had: the first lookup reads the file itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void settle() {
    prefetched().join();
}

const document* cached(const char* path) {
    std::optional<cache_entry>& entry = cache();
    prefetch_state& early = prefetched();
    early.join();
    if (early.doc) {
        if (path != nullptr && early.path == path) {
            entry = cache_entry{early.path, early.identity, std::move(*early.doc)};
        }
        early.doc.reset();
    }
    struct stat status {};
    if (path == nullptr || stat(path, &status) != 0 || S_ISDIR(status.st_mode)) {
        entry.reset();
        return nullptr;
    }
    const file_identity identity = identity_of(status);
    if (entry && entry->path == path && entry->identity == identity) {
        return &entry->doc;
    }
    entry.reset();
    std::optional<document> parsed = parse(path, identity.size_hint());
    if (!parsed) {
        return nullptr;
    }
    entry = cache_entry{path, identity, std::move(*parsed)};
    return &entry->doc;
}

void forget() {
    prefetch_state& early = prefetched();
    early.join();
    early.doc.reset();
    cache().reset();
}

}  // namespace catalogue_index
