// The start-up copies of the libpsm2 libraries never write a library file in
// place: a process that has the old file mapped (a vendor tool of another
// run, in the middle of its step) keeps reading the old bytes, whether the
// copies ran (a new inode under the old name) or the run was refused by the
// lock (nothing copied at all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

/// Three pages: a file cut shorter under a mapping kills its reader with
/// SIGBUS beyond the first page, as the tool died.
const std::string k_old_library(3 * 4096, 'L');

/// A helper process that maps a file, as a running tool maps its library,
/// and when asked reads the whole mapping and says whether it still holds
/// the bytes it held when it was mapped.
class mapping_holder {
  public:
    explicit mapping_holder(const std::string& path) {
        int ready[2], ask[2], answer[2];
        if (pipe(ready) != 0 || pipe(ask) != 0 || pipe(answer) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(ask[1]);
            close(answer[0]);
            const int fd = open(path.c_str(), O_RDONLY);
            struct stat info {};
            if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) {
                _exit(2);
            }
            const size_t size = static_cast<size_t>(info.st_size);
            void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (map == MAP_FAILED) {
                _exit(2);
            }
            const std::string before(static_cast<const char*>(map), size);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(ask[0], &byte, 1) != 1) {
                _exit(2);
            }
            // A truncated file ends this process here, by SIGBUS.
            const std::string now(static_cast<const char*>(map), size);
            byte = now == before ? 's' : 'c';
            _exit(write(answer[1], &byte, 1) == 1 ? 0 : 2);
        }
        close(ready[1]);
        close(ask[0]);
        close(answer[1]);
        ask_fd_ = ask[1];
        answer_fd_ = answer[0];
        char byte = 0;
        if (pid_ < 0 || read(ready[0], &byte, 1) != 1) {
            ADD_FAILURE() << "the mapping helper did not start";
        }
        close(ready[0]);
    }
    ~mapping_holder() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(ask_fd_);
        close(answer_fd_);
    }
    mapping_holder(const mapping_holder&) = delete;
    mapping_holder& operator=(const mapping_holder&) = delete;

    /// "the old bytes", "other bytes" or how the helper ended.
    std::string verdict() {
        char byte = 'a';
        if (write(ask_fd_, &byte, 1) != 1) {
            return "the helper cannot be asked";
        }
        byte = 0;
        const bool answered = read(answer_fd_, &byte, 1) == 1;
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFSIGNALED(status)) {
            return std::string("killed by ") + strsignal(WTERMSIG(status));
        }
        if (!answered) {
            return "no answer";
        }
        return byte == 's' ? "the old bytes" : "other bytes";
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int ask_fd_ = -1;
    int answer_fd_ = -1;
};

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

/// The library directories of the server with an old libpsm2.so.2 in each,
/// of an uncommon mode.
std::vector<std::string> install_old_libraries(const simserver::server& server) {
    std::vector<std::string> paths;
    for (const char* dir : {"/usr/lib64/", "/usr/lib/"}) {
        const std::string path = server.root() + dir + "libpsm2.so.2";
        std::FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        std::fwrite(k_old_library.data(), 1, k_old_library.size(), file);
        std::fclose(file);
        fs::permissions(path, static_cast<fs::perms>(0751));
        paths.push_back(path);
    }
    return paths;
}

TEST(LibraryCopies, ACopyReplacesTheFileAndAMappingOfTheOldOneKeepsItsBytes) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    std::vector<ino_t> old_inodes;
    for (const std::string& path : paths) {
        old_inodes.push_back(inode_of(path));
    }
    mapping_holder tool(paths[0]);

    // -h ends in the usage text after the start-up commands, copies included.
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(tool.verdict(), "the old bytes");
    for (size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k]);
        EXPECT_EQ(simserver::read_file(paths[k]), server.read_package_file("nic_fw/libpsm2.so.2"));
        EXPECT_NE(inode_of(paths[k]), old_inodes[k]) << "a new file under the old name";
        EXPECT_EQ(mode_of(paths[k]), 0751u) << "the replaced file's mode is kept";
        const std::string other = fs::path(paths[k]).parent_path() / "libpsm2.so.2.2";
        EXPECT_EQ(simserver::read_file(other), server.read_package_file("nic_fw/libpsm2.so.2.2"));
        // Nothing of the staging is left beside the libraries.
        std::vector<std::string> names;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(paths[k]).parent_path())) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"libpsm2.so.2", "libpsm2.so.2.2"}));
    }
    EXPECT_EQ(result.err, "");
}

TEST(LibraryCopies, APatternThatMatchesNoLibraryLeavesTheOldFilesAndNoStagingBehind) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    const ino_t old_inode = inode_of(paths[0]);
    fs::remove(server.package_dir() + "/nic_fw/libpsm2.so.2");
    fs::remove(server.package_dir() + "/nic_fw/libpsm2.so.2.2");
    // A name that only a shell would have taken for a pattern of its own.
    server.write_package_file("nic_fw/libpsm2.s?", "not a library\n");
    const simserver::run_result result = server.run({"-h"});
    // The run goes on to the usage text.
    EXPECT_EQ(result.status, 1);
    // As a shell left a pattern without a match, cp is handed it as it is,
    // and its complaint (one per copy) reaches standard output.
    const std::string complaint = "cannot stat './nic_fw/libpsm2.so*': No such file or directory\n";
    const size_t first = result.out.find(complaint);
    ASSERT_NE(first, std::string::npos) << result.out;
    const size_t second = result.out.find(complaint, first + complaint.size());
    ASSERT_NE(second, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(second + complaint.size()),
              result.out.substr(result.out.find("USAGE: ")))
        << "nothing but the two complaints before the usage text: " << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.begin() + result.out.find("USAGE: "), '\n'),
              2)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(inode_of(paths[0]), old_inode) << "nothing renamed";
    for (const std::string& path : paths) {
        EXPECT_EQ(simserver::read_file(path), k_old_library);
        size_t entries = 0;
        for ([[maybe_unused]] const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(path).parent_path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "no staging directory is left";
    }
}

uid_t owner_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

/// Writes a file of the old library's bytes with an uncommon mode.
void write_old_library(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(k_old_library.data(), 1, k_old_library.size(), file);
    std::fclose(file);
    fs::permissions(path, static_cast<fs::perms>(0751));
}

/// The entries of a directory whose names start with a dot.
std::vector<std::string> hidden_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    return names;
}

TEST(LibraryCopies, ALibraryNameThatIsALinkStaysOneAndTheFileItNamesIsReplaced) {
    struct link_case {
        const char* label;
        const char* link_dir;  ///< where libpsm2.so.2 is a link
        /// The links, name -> target, made in link_dir in this order; the
        /// first is libpsm2.so.2.
        std::vector<std::pair<std::string, std::string>> links;
        const char* file;     ///< the regular file they name, under the root
        bool package_has_it;  ///< the package ships a file of that name too
    };
    const link_case cases[] = {
        {"beside it", "/usr/lib64/", {{"libpsm2.so.2", "libpsm2.so.2.2"}},
         "/usr/lib64/libpsm2.so.2.2", false},
        {"in another directory", "/usr/lib/", {{"libpsm2.so.2", "../lib64/libpsm2.so.2.2"}},
         "/usr/lib64/libpsm2.so.2.2", false},
        {"by an absolute path, read inside the simulation root", "/usr/lib/",
         {{"libpsm2.so.2", "/usr/lib64/libpsm2.so.2.2"}}, "/usr/lib64/libpsm2.so.2.2", false},
        {"through a second link", "/usr/lib64/",
         {{"libpsm2.so.2", "libpsm2.so.2.x"}, {"libpsm2.so.2.x", "libpsm2.so.2.2"}},
         "/usr/lib64/libpsm2.so.2.2", false},
        {"that the package ships as well", "/usr/lib64/", {{"libpsm2.so.2", "libpsm2.so.2.2"}},
         "/usr/lib64/libpsm2.so.2.2", true},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        if (!c.package_has_it) {
            fs::remove(server.package_dir() + "/nic_fw/libpsm2.so.2.2");
        }
        const std::string file = server.root() + c.file;
        write_old_library(file);
        // Another user's file, where this one may give files away (root).
        const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
        ASSERT_EQ(chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        for (const auto& [name, target] : c.links) {
            fs::create_symlink(target, server.root() + c.link_dir + name);
        }
        const ino_t old_inode = inode_of(file);
        mapping_holder tool(file);

        const simserver::run_result result = server.run({"-h"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.find("vorex: "), std::string::npos) << result.out;
        for (const auto& [name, target] : c.links) {
            const std::string link = server.root() + c.link_dir + name;
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link), target);
        }
        // The package's own file of that name when it ships one, else the
        // copy of the link's name.
        EXPECT_EQ(simserver::read_file(file),
                  server.read_package_file(c.package_has_it ? "nic_fw/libpsm2.so.2.2"
                                                            : "nic_fw/libpsm2.so.2"));
        EXPECT_NE(inode_of(file), old_inode) << "replaced by a rename, not written in place";
        EXPECT_EQ(tool.verdict(), "the old bytes");
        EXPECT_EQ(mode_of(file), 0751u);
        EXPECT_EQ(owner_of(file), owner);
        for (const char* dir : {"/usr/lib64", "/usr/lib"}) {
            EXPECT_EQ(hidden_entries(server.root() + dir), std::vector<std::string>{})
                << "no staging directory or temporary file left in " << dir;
        }
    }
}

TEST(LibraryCopies, ALinkThatNamesNoFileIsLeftAsItIsWithALineThatSaysWhy) {
    struct unfollowed_case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> links;  ///< in usr/lib64, in order
        const char* why;  ///< %s is usr/lib64 under the root
    };
    const unfollowed_case cases[] = {
        {"a dangling link", {{"libpsm2.so.2", "libpsm2.so.2.9"}},
         "it is a symbolic link to a file that does not exist"},
        {"a loop",
         {{"libpsm2.so.2", "libpsm2.so.loop"}, {"libpsm2.so.loop", "libpsm2.so.2"}},
         "it is a loop of symbolic links"},
        {"a link to a directory", {{"libpsm2.so.2", "psm2.d"}},
         "it is a symbolic link to %s/psm2.d, which is not a regular file"},
    };
    for (const unfollowed_case& c : cases) {
        SCOPED_TRACE(c.label);
        simserver::server server;
        const std::string lib64 = server.root() + "/usr/lib64";
        fs::create_directory(lib64 + "/psm2.d");
        for (const auto& [name, target] : c.links) {
            fs::create_symlink(target, lib64 + "/" + name);
        }
        const simserver::run_result result = server.run({"-h"});
        EXPECT_EQ(result.status, 1);
        char why[512];
        std::snprintf(why, sizeof why, c.why, lib64.c_str());
        const std::string line = "vorex: library copy into " + lib64 +
                                 "/: libpsm2.so.2 is left as it is: " + why + "\n";
        EXPECT_EQ(result.out.substr(0, result.out.find("USAGE: ")), line);
        for (const auto& [name, target] : c.links) {
            EXPECT_EQ(fs::read_symlink(lib64 + "/" + name), target);
        }
        EXPECT_FALSE(fs::exists(lib64 + "/libpsm2.so.2.9"));
        EXPECT_TRUE(fs::is_empty(lib64 + "/psm2.d"));
        // The other library of the package, and the other directory, as always.
        EXPECT_EQ(simserver::read_file(lib64 + "/libpsm2.so.2.2"),
                  server.read_package_file("nic_fw/libpsm2.so.2.2"));
        EXPECT_EQ(simserver::read_file(server.root() + "/usr/lib/libpsm2.so.2"),
                  server.read_package_file("nic_fw/libpsm2.so.2"));
        EXPECT_EQ(hidden_entries(lib64), std::vector<std::string>{});
    }
}

/// The quoted strings of a traced call, in order ("rename(\"a\", \"b\")").
std::vector<std::string> quoted_in(const std::string& call) {
    std::vector<std::string> texts;
    for (size_t open = call.find('"'); open != std::string::npos;) {
        const size_t close = call.find('"', open + 1);
        if (close == std::string::npos) {
            break;
        }
        texts.push_back(call.substr(open + 1, close - open - 1));
        open = call.find('"', close + 1);
    }
    return texts;
}

TEST(LibraryCopies, EachCopyIsOnDiskBeforeItsNameAndItsDirectoryAfter) {
    simserver::server server;
    const std::string trace = server.base_dir() + "/trace";
    support::trace_runs(server, "fsync,fdatasync,rename,renameat,renameat2", trace);
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> calls = support::traced_calls(trace);
    for (const char* dir : {"/usr/lib64", "/usr/lib"}) {
        for (const char* name : {"libpsm2.so.2", "libpsm2.so.2.2"}) {
            const std::string final_name = server.root() + dir + "/" + name;
            SCOPED_TRACE(final_name);
            size_t renamed = calls.size();
            std::string staged;
            for (size_t i = 0; i < calls.size(); ++i) {
                const std::vector<std::string> paths = quoted_in(calls[i]);
                if (calls[i].rfind("rename", 0) == 0 && paths.size() == 2 &&
                    paths[1] == final_name) {
                    renamed = i;
                    staged = paths[0];
                }
            }
            ASSERT_LT(renamed, calls.size()) << "no rename onto it";
            EXPECT_EQ(staged.rfind(server.root() + dir + "/.vorex-", 0), 0u) << staged;
            const auto synced = [&](const std::string& path, size_t from, size_t to) {
                for (size_t i = from; i < to; ++i) {
                    if (calls[i].rfind("fsync(", 0) == 0 &&
                        calls[i].find("<" + path + ">)") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            };
            EXPECT_TRUE(synced(staged, 0, renamed)) << "the copy, before its rename";
            EXPECT_TRUE(synced(server.root() + dir, renamed + 1, calls.size()))
                << "the directory, after it";
        }
    }
}

TEST(LibraryCopies, ARunRefusedByTheLockCopiesNothing) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    const ino_t old_inode = inode_of(paths[0]);
    mapping_holder tool(paths[0]);

    // The lock of a run that flashes, held here in its stead.
    const int lock = support::hold_run_lock(server);
    ASSERT_GE(lock, 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s"}, {"-c"}, {"-d"}, {"-u", "r.xml"}, {}}) {
        SCOPED_TRACE(args.empty() ? "(no option)" : args[0]);
        const simserver::run_result refused = server.run(args, {.text = "y\n"});
        EXPECT_EQ(refused.status, 4);
        EXPECT_EQ(refused.journal, "") << "not even the start-up trial of opatmmtool";
    }
    close(lock);

    EXPECT_EQ(tool.verdict(), "the old bytes");
    for (const std::string& path : paths) {
        EXPECT_EQ(simserver::read_file(path), k_old_library);
        EXPECT_FALSE(fs::exists(fs::path(path).parent_path() / "libpsm2.so.2.2"));
    }
    EXPECT_EQ(inode_of(paths[0]), old_inode);
}

}  // namespace
